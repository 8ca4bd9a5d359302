"""Memo attribute access and object creation: getattr and setattr of an int
and of a 16-byte str on a memo object in nanoseconds per access, beside the
same on a plain Python object measured in the same run; and memo objects
created per second in commits of 1,000 (beside plain Python objects).

    PYTHONPATH=build .venv/bin/python bench/python/memo_bench.py
"""
import sys
import tempfile
import time
import timeit

import kovrel


class Plain:
    def __init__(self, i=0):
        self.n = i
        self.s = "0123456789abcdef"


Memo = kovrel._wrap_memo_type(type("Memo", (Plain,), {"__module__": __name__}))


def per_access(statement, env, rounds=9, number=100_000):
    best = min(timeit.repeat(statement, globals=env, number=number, repeat=rounds))
    return best / number * 1e9


def created_per_second(make, commit, batches=20, batch=1_000):
    # Python holds every object while it is timed (an object nothing holds
    # or refers to is deleted again at the next commit).
    kept = []
    start = time.perf_counter()
    for _ in range(batches):
        kept += [make(i) for i in range(batch)]
        commit()
    return batches * batch / (time.perf_counter() - start)


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("bench")
        p, m = Plain(), Memo()
        rows = []
        for what, statement in [("getattr int", "o.n"), ("getattr 16-byte str", "o.s"),
                                ("setattr int", "o.n = 12345"), ("setattr 16-byte str", "o.s = '0123456789abcdef'")]:
            peer = per_access(statement, {"o": p})
            mine = per_access(statement, {"o": m})
            rows.append((what, mine, peer))
        memo_rate = created_per_second(Memo, kovrel.commit)
        plain_rate = created_per_second(Plain, lambda: None)
        kovrel.close()
    print(f"{'access':22} {'memo ns':>9} {'plain ns':>9} {'ratio':>7}")
    for what, mine, peer in rows:
        print(f"{what:22} {mine:9.1f} {peer:9.1f} {mine / peer:7.1f}")
    print(f"objects created per second (commits of 1,000): memo {memo_rate:,.0f}, plain {plain_rate:,.0f} "
          f"(ratio {plain_rate / memo_rate:.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
