"""Enum value reads in nanoseconds per call, beside reading a member of a
standard enum.Enum measured in the same run: attribute, name subscript and
ordinal subscript on an enum of a read/write prefix (persisted enum
values), on a read-only prefix lacking the enum (reprs), and an EnumValue
comparison beside comparing two standard members.

    PYTHONPATH=build .venv/bin/python bench/python/enum_bench.py
"""
import enum
import sys
import tempfile
import timeit

import kovrel


class Peer(enum.Enum):
    RED = 1
    GREEN = 2
    BLUE = 3


def measure(function, rounds=9, number=100_000):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    E = kovrel._make_enum("BenchColor", ["RED", "GREEN", "BLUE"])
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root)
        kovrel.open("ro", "rw")
        kovrel.commit()
        kovrel.close("ro")
        kovrel.open("bench", "rw")
        E.RED  # creates the enum
        peer_attr = measure(lambda: Peer.GREEN)
        peer_name = measure(lambda: Peer["GREEN"])
        red, green = E.RED, E.GREEN
        p_green, p_blue = Peer.GREEN, Peer.BLUE
        peer_eq = measure(lambda: p_green == p_blue)
        peer_hash = measure(lambda: hash(p_green))
        rows = [
            ("Peer.GREEN (enum.Enum)", peer_attr, peer_attr),
            ("E.GREEN, persisted", measure(lambda: E.GREEN), peer_attr),
            ("Peer['GREEN'] (enum.Enum)", peer_name, peer_name),
            ("E['GREEN'], persisted", measure(lambda: E["GREEN"]), peer_name),
            ("E[1], persisted", measure(lambda: E[1]), peer_name),
            ("enum.Enum a == b", measure(lambda: p_green == p_blue), peer_eq),
            ("EnumValue a == b", measure(lambda: red == green), peer_eq),
            ("hash(enum.Enum member)", peer_hash, peer_hash),
            ("hash(EnumValue)", measure(lambda: hash(red)), peer_hash),
        ]
        kovrel.open("ro", "r")
        rows += [
            ("E.GREEN, read-only: repr", measure(lambda: E.GREEN), peer_attr),
            ("E['GREEN'], read-only: repr", measure(lambda: E["GREEN"]), peer_name),
        ]
        kovrel.close()
    print(f"{'read':30} {'ns/call':>8} {'x peer':>8}")
    for name, ns, peer in rows:
        print(f"{name:30} {ns:8.1f} {ns / peer:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
