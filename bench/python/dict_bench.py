"""A kovrel dict from Python beside the built-in dict in the same run, in
nanoseconds per operation over N keys (10^6 by default), with int keys and
with 16-byte str keys: item set (new keys), item get and `in` (held keys, in
random order) and a full iteration (per item). The ratio is kovrel over the
built-in; the goals are get and `in` within 10x, sets within 15x and
iteration within 5x per item. `build/bench/collections_collections_bench N
int,str` gives the engine's own figures, so the difference is the cost of
the Python layer.

    PYTHONPATH=build .venv/bin/python bench/python/dict_bench.py [N]
"""
import random
import sys
import tempfile

import kovrel
from timing import best_of


def measure(make, keys, probes, rounds):
    """(set, get, in, iteration) in ns per operation for the dict that
    make() gives."""
    n = len(keys)
    holder = {}

    def fill():
        target = make()
        for k in keys:
            target[k] = 1
        holder["dict"] = target

    set_s = best_of(rounds, fill)
    target = holder["dict"]

    def get():
        for k in probes:
            target[k]

    def contains():
        for k in probes:
            k in target  # noqa: B015  (the lookup is what is measured)

    def iterate():
        for _ in target:
            pass

    return (set_s / n * 1e9, best_of(rounds, get) / len(probes) * 1e9,
            best_of(rounds, contains) / len(probes) * 1e9, best_of(rounds, iterate) / n * 1e9)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    kinds = {
        "int": [rng.randrange(2**62) for _ in range(n)],
        "str": [f"{rng.randrange(16**16):016x}" for _ in range(n)],
    }
    print(f"{n:,} keys{'':17} {'kovrel ns':>10} {'dict ns':>8} {'ratio':>6}")
    for kind, keys in kinds.items():
        keys = list(dict.fromkeys(keys))
        probes = list(keys)
        rng.shuffle(probes)
        with tempfile.TemporaryDirectory() as root:
            kovrel._init(root, {"autocommit": False})
            kovrel.open("bench")
            mine = measure(kovrel.dict, keys, probes, rounds=2)
            kovrel.commit()
            kovrel.close()
        builtin = measure(dict, keys, probes, rounds=2)
        for name, ns, peer in zip(["set", "get", "in", "iteration per item"], mine, builtin):
            print(f"{kind + ' ' + name:30} {ns:10.1f} {peer:8.1f} {ns / peer:6.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
