"""The cost of sections and of the data filter: an uncontended
begin_atomic() + close() in microseconds beside an empty `with` block over a
threading.Lock, also with 400, 4,000 and 40,000 objects held by Python (a
section step costs what changed, so the figure should not grow with them),
and len(find(...)) of an access-controlled class with a filter predicate in
the context variable beside the same count of an unfiltered class, all
measured in the same run.

    PYTHONPATH=build .venv/bin/python bench/python/section_bench.py [objects]
"""
import contextvars
import sys
import tempfile
import threading
import timeit

import kovrel


def measure(function, rounds=7, number=2_000):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e6


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    lock = threading.Lock()

    def with_lock():
        with lock:
            pass

    def atomic():
        kovrel.begin_atomic().close()

    def read_only():
        kovrel.begin_read_only().close()

    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root)
        kovrel.open("bench", autocommit=False)

        @kovrel._wrap_memo_type
        class Open:
            def __init__(self, owner):
                kovrel.tags(self).add(f"owner:{owner}", "all")

        class Guarded:
            def __init__(self, owner):
                kovrel.tags(self).add(f"owner:{owner}", "all")

        Guarded = kovrel._wrap_memo_type(Guarded, access_control=True)
        kept = [Open(i % 2) for i in range(count)] + [Guarded(i % 2) for i in range(count)]
        kovrel.commit()
        var = contextvars.ContextVar("filter")
        kovrel._init_data_filter(var)
        var.set(kovrel.predicate("owner:0"))
        assert len(kovrel.find(Guarded)) == count // 2

        peer = measure(with_lock, number=200_000)
        sections = [
            ("with threading.Lock(): pass", peer),
            ("begin_atomic() + close()", measure(atomic, number=20_000)),
            ("begin_read_only() + close()", measure(read_only, number=20_000)),
        ]
        plain = measure(lambda: len(kovrel.find(Open, "owner:0")), number=20)
        filtered = measure(lambda: len(kovrel.find(Guarded)), number=20)
        del kept
        held = []
        by_held = []
        for size in (400, 4_000, 40_000):
            held.extend(Open(i % 2) for i in range(size - len(held)))
            kovrel.commit()
            by_held.append((f"  with {size:,} objects held", measure(atomic, number=5_000)))
        del held
        kovrel.close()
    print(f"{'section':30} {'us/call':>9} {'x lock':>8}")
    for name, us in sections + by_held:
        print(f"{name:30} {us:9.3f} {us / peer:8.1f}")
    print(f"\n{count // 2} of {count} objects counted")
    print(f"{'query':30} {'us/call':>9} {'x plain':>8}")
    print(f"{'len(find(Open, tag))':30} {plain:9.1f} {1.0:8.2f}")
    print(f"{'len(find(Guarded)) + filter':30} {filtered:9.1f} {filtered / plain:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
