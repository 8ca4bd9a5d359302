"""Timing shared by the Python benches beside this file (each run by path,
so that this directory is first on sys.path)."""
import time


def best_of(rounds, body):
    """The least time of `rounds` runs of body() (seconds)."""
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        body()
        best = min(best, time.perf_counter() - start)
    return best
