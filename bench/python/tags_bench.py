"""Tagging from Python: tags(o).add with one and with three strings, and
as_tag(o), in nanoseconds per call, each beside its nearest plain Python
counterpart measured in the same run (adding the strings to a set held as
an attribute; making a tuple of the object and a key).

    PYTHONPATH=build .venv/bin/python bench/python/tags_bench.py
"""
import sys
import tempfile
import timeit

import kovrel


def memo(cls):
    return kovrel._wrap_memo_type(cls)


@memo
class Item:
    def __init__(self, n):
        self.n = n


class Plain:
    def __init__(self):
        self.tags = set()


def measure(function, rounds=7, number=20_000):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("bench")
        o = Item(1)
        kovrel.commit()
        p = Plain()
        rows = [
            ("tags(o).add('a')", measure(lambda: kovrel.tags(o).add("a")),
             "set attribute .add('a')", measure(lambda: p.tags.add("a"))),
            ("tags(o).add('a', 'b', 'c')", measure(lambda: kovrel.tags(o).add("a", "b", "c")),
             "set attribute .update(3)", measure(lambda: p.tags.update(("a", "b", "c")))),
            ("as_tag(o)", measure(lambda: kovrel.as_tag(o)),
             "(o, 'key') tuple", measure(lambda: (p, "key"))),
        ]
        kovrel.commit()
        kovrel.close()
    print(f"{'call':28} {'ns/call':>8}   {'peer':26} {'ns/call':>8} {'ratio':>7}")
    for name, ns, peer, peer_ns in rows:
        print(f"{name:28} {ns:8.1f}   {peer:26} {peer_ns:8.1f} {ns / peer_ns:7.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
