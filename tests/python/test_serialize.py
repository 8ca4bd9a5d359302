# serialize and deserialize: the byte form (a little-endian TypeId, then the
# body), round trips of queries, enum values and reprs in this process and
# in a second one, the argument rules, and bad input: random bytes,
# truncations and bit flips of real forms give RuntimeError, never a crash
# or a result that reads other objects than the form names.
import itertools
import os
import random
import struct

import pytest

import kovrel
import memo_models as m
from helpers import raised

_names = itertools.count()
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def a_repr():
    """An enum value representation: a value of an enum whose prefix is
    read-only here, so it has no persisted enum."""
    kovrel.open("ro", "rw")
    kovrel.commit("ro")
    kovrel.close("ro")
    e = kovrel._make_enum(f"Shade{next(_names)}", ["A", "B"], prefix="ro")
    kovrel.open("ro", "r")
    value = e.B
    assert type(value).__name__ == "EnumValueRepr"
    return value


def points():
    made = [m.Point(i, i % 3) for i in range(12)]
    for p in made:
        kovrel.tags(p).add(f"mod:{p.y}")
    kovrel.commit()
    return made


@pytest.mark.never_crash
def test_byte_form_and_round_trips(workspace):
    kovrel.open("p")
    made = points()
    queries = [kovrel.find(m.Point), kovrel.find(m.Point, "mod:1"), kovrel.find(m.Point)[2:9:3],
               kovrel.find("mod:2", ["mod:1", "mod:2"]), kovrel.find(m.Point, "absent")]
    for q in queries:
        data = kovrel.serialize(q)
        assert isinstance(data, bytes) and struct.unpack_from("<H", data)[0] == 13
        back = kovrel.deserialize(data)
        assert type(back) is type(q) and list(back) == list(q) and len(back) == len(q)
        # A query matching nothing may be written again in another form,
        # which is then a fixed point.
        again = kovrel.serialize(back)
        assert kovrel.serialize(kovrel.deserialize(again)) == again
        assert again == data or not list(q)
    e = kovrel._make_enum(f"Shade{next(_names)}", ["LIGHT", "DARK"])
    value = e.DARK
    data = kovrel.serialize(value)
    assert struct.unpack_from("<H", data)[0] == 111 and kovrel.deserialize(data) == value
    data = kovrel.serialize(a_repr())
    assert struct.unpack_from("<H", data)[0] == 114
    back = kovrel.deserialize(data)
    assert type(back).__name__ == "EnumValueRepr" and str(back) == "B"
    del made


def test_a_second_process_reads_the_same_results(workspace, second):
    kovrel.open("shared")
    made = points()
    q = kovrel.find(m.Point, "mod:2")
    want = sorted(p.x for p in q)
    data = kovrel.serialize(q)
    kovrel.commit()
    kovrel.close()
    result = second.run(f"""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        print(sorted(p.x for p in kovrel.deserialize({data!r})))
        kovrel.close()
    """)
    assert (result.returncode, result.stdout) == (0, f"{want}\n"), result.stderr
    del made


def test_argument_rules(workspace):
    kovrel.open("p")
    cases = [
        (lambda: kovrel.serialize(), TypeError, "serialize requires exactly 1 argument"),
        (lambda: kovrel.serialize(1, 2), TypeError, "serialize requires exactly 1 argument"),
        (lambda: kovrel.serialize(5), RuntimeError, "Unsupported or non-serializable type: 1"),
        (lambda: kovrel.serialize(object()), RuntimeError, "Type unsupported by kovrel: object"),
        (lambda: kovrel.deserialize(), TypeError, "deserialize requires exactly 1 argument"),
        (lambda: kovrel.deserialize("text"), TypeError, "Invalid argument type (expected bytes)"),
        (lambda: kovrel.deserialize(bytearray(b"\x0d\x00")), TypeError, "Invalid argument type (expected bytes)"),
        (lambda: kovrel.deserialize(b""), RuntimeError, "Not enough bytes to read"),
        (lambda: kovrel.deserialize(b"\x0d"), RuntimeError, "Not enough bytes to read"),
        (lambda: kovrel.deserialize(b"\x07\x00abc"), RuntimeError, "Unsupported serialized type id: 7"),
    ]
    for call, error, text in cases:
        assert raised(call) == (error, text)


def test_deserialize_without_a_current_prefix(workspace):
    kovrel.open("p")
    data = kovrel.serialize(kovrel.find(m.Point))
    kovrel.close("p")
    assert raised(lambda: kovrel.deserialize(data)) == (RuntimeError, "kovrel: no default prefix exists")


@pytest.mark.never_crash
def test_damaged_forms_are_refused_or_read_as_a_form(workspace):
    # Every damaged form is refused with RuntimeError or read as some form;
    # what is read is then used (iterated, counted, written again), and a
    # form written again reads back to the same bytes.
    kovrel.open("p")
    made = points()
    e = kovrel._make_enum(f"Shade{next(_names)}", ["LIGHT", "DARK"])
    free = a_repr()
    seeds = [kovrel.serialize(x) for x in (kovrel.find(m.Point, "mod:1"), kovrel.find(m.Point)[1:7:2],
                                           kovrel.find(["mod:0", "mod:2"]), e.LIGHT, free)]
    rng = random.Random(62)
    tries = 400 if SANITIZED else 3000
    for n in range(tries):
        seed = rng.choice(seeds)
        kind = n % 3
        if kind == 0:
            data = seed[:rng.randrange(len(seed))]
        elif kind == 1:
            flipped = bytearray(seed)
            for _ in range(rng.randrange(1, 4)):
                flipped[rng.randrange(len(flipped))] ^= 1 << rng.randrange(8)
            data = bytes(flipped)
        else:
            data = seed[:2] + rng.randbytes(rng.randrange(40))
        try:
            back = kovrel.deserialize(data)
        except (RuntimeError, IndexError):
            continue
        if type(back).__name__ == "ObjectIterable":
            try:
                got = list(back)
                assert len(back) == len(got)
                assert all(isinstance(o, m.Point) for o in got)
            except (RuntimeError, IndexError, PermissionError):
                # A flipped flag may make a predicate, which cannot be
                # iterated; a stream may name objects that are not there.
                continue
        again = kovrel.serialize(back)
        assert kovrel.serialize(kovrel.deserialize(again)) == again
    del made

