# The object functions besides fetch and exists: delete, is_singleton,
# _check_interned, hash and is_enum_value, from Python.
import base64
import datetime
import decimal
import subprocess

import pytest

import kovrel
from helpers import memo, raised
from memo_models import Point, Root


@memo(singleton=True)
class Solo:
    def __init__(self):
        self.v = 1


@memo(immutable=True)
class Frozen:
    def __init__(self, v):
        self.v = v


@memo(immutable=True, intern=True)
class Key:
    def __init__(self, a):
        self.a = a


@memo(immutable=True, intern=True)
class OtherKey:
    def __init__(self, a):
        self.a = a


@memo(immutable=True)
class Holder:
    def __init__(self, keys):
        self.keys = keys


def parse_id(text):
    """(prefix UUID, unique address, storage class) of an id text: base32
    of 8 little-endian UUID bytes, then two packed integers (7-bit groups,
    most significant first, 0x80 on every byte but the last)."""
    raw = base64.b32decode(text + "=" * (-len(text) % 8))
    fields, at = [int.from_bytes(raw[:8], "little")], 8
    for _ in range(2):
        value = 0
        while True:
            value = value << 7 | raw[at] & 0x7F
            at += 1
            if not raw[at - 1] & 0x80:
                break
        fields.append(value)
    return tuple(fields)


def make_id(uuid, unique_address, storage_class=13):
    return repr(kovrel.ObjectId(uuid, unique_address, storage_class))


def test_delete(p):
    root = Root()
    held, loose = Point(1, 1), Point(2, 2)
    root.held = held
    solo = Solo()
    kovrel.commit()
    loose_id, held_id = kovrel.uuid(loose), kovrel.uuid(held)
    lst = kovrel.list([1, 2])
    # Values that are no mutable memo object: nothing happens.
    for value in (5, "text", [1], object(), lst, Frozen(1), None, Point):
        assert kovrel.delete(value) is None
    assert list(lst) == [1, 2]
    assert raised(lambda: kovrel.delete(held)) == (RuntimeError, "Cannot delete a memo object with references")
    assert kovrel.delete(loose) is None
    kovrel.commit()
    assert not kovrel.exists(loose_id) and kovrel.exists(held_id) and root.held is held
    # A singleton leaves its prefix.
    assert kovrel.delete(solo) is None
    assert kovrel.find_singleton(Solo) is None and not kovrel.exists(Solo)
    for args in ((), (1, 2)):
        assert raised(lambda: kovrel.delete(*args)) == (TypeError, "Invalid argument type")


def test_is_singleton(p):
    for value, want in [
        (Solo(), ("ok", True)),
        (Point(), ("ok", False)),
        (Frozen(1), ("ok", False)),
        (5, (TypeError, "Invalid argument type")),
        (Solo, (TypeError, "Invalid argument type")),
        (kovrel.list(), (TypeError, "Invalid argument type")),
    ]:
        assert raised(lambda: kovrel.is_singleton(value)) == want
    assert raised(lambda: kovrel.is_singleton()) == (TypeError, "Invalid argument type")


@pytest.mark.never_crash
def test_check_interned(workspace):
    kovrel.open("p")
    key, other = Key(1), OtherKey(1)
    frozen = Frozen(2)
    holder = Holder((Key(7), Key(8)))
    root = Root()
    root.things = [key, other, frozen, holder]
    kovrel.commit()
    key_id, holder_id = kovrel.uuid(key), kovrel.uuid(holder)
    uuid, host, _ = parse_id(holder_id)
    # The embedded children: exactly two addresses inside the holder's
    # record, with the holder's instance id, are interned Keys.
    address, instance = host >> 14, host & 0x3FFF
    children = [make_id(uuid, (address + offset) << 14 | instance) for offset in range(1, 400)]
    assert sum(kovrel._check_interned(c) for c in children) == 2
    assert sum(kovrel._check_interned(c, Key) for c in children) == 2
    assert not any(kovrel._check_interned(c, OtherKey) for c in children)
    for args, want in [
        ((key_id,), True),
        ((key_id, Key), True),
        ((key_id, None), True),
        ((key_id, OtherKey), False),
        ((kovrel.uuid(other),), True),
        # Not intern, or no immutable object there.
        ((kovrel.uuid(frozen),), False),
        ((kovrel.uuid(frozen), Frozen), False),
        ((holder_id,), False),
        ((kovrel.uuid(root),), False),
        ((make_id(*parse_id(key_id)[:2], 21),), False),
        (("junk",), False),
        (("",), False),
        ((make_id(uuid ^ 1, parse_id(key_id)[1]),), False),  # no such prefix open
    ]:
        assert kovrel._check_interned(*args) is want, args
    for args, want in [
        ((key_id, int), (RuntimeError, "type must be a kovrel memo type")),
        ((key_id, 5), (RuntimeError, "type must be a kovrel memo type")),
        ((5,), (TypeError, "Invalid argument type")),
        ((), (TypeError, "Invalid argument type")),
        ((key_id, Key, 1), (TypeError, "Invalid argument type")),
    ]:
        assert raised(lambda: kovrel._check_interned(*args)) == want
    # A prefix that is not open is not opened.
    kovrel.close("p")
    kovrel.open("q")
    assert kovrel._check_interned(key_id) is False
    assert "p" not in [name for name, _ in kovrel._get_mutable_prefixes()]


def test_hash_of_equal_values_and_across_processes(p, second):
    aware = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone.utc)
    shifted = aware.astimezone(datetime.timezone(datetime.timedelta(hours=5, minutes=30)))
    one = {kovrel.hash(v) for v in (1, 1.0, True, decimal.Decimal(1), decimal.Decimal("1.0"))}
    assert one == {1}
    assert kovrel.hash(aware) == kovrel.hash(shifted)
    assert kovrel.hash("abc") == kovrel.hash(b"abc") != kovrel.hash("abd")
    assert kovrel.hash(float("inf")) == hash(float("inf"))
    for value in (float("nan"), decimal.Decimal("NaN")):
        assert raised(lambda: kovrel.hash(value)) == (RuntimeError, "Unable to hash NaN")
    assert raised(lambda: kovrel.hash(object()))[0] is RuntimeError
    for args in ((), (1, 2)):
        assert raised(lambda: kovrel.hash(*args)) == (TypeError, "hash requires exactly 1 argument")
    root = Root()
    root.pt = Point(3, 4)
    kovrel.commit()
    values = 'values = ["text", 12345, -7, datetime.date(2020, 2, 29), Root().pt]\n'
    mine = [kovrel.hash(v) for v in ["text", 12345, -7, datetime.date(2020, 2, 29), root.pt]]
    done = second.run("import datetime\nkovrel._init('.')\nkovrel.open('p', 'r')\nfrom memo_models import Root\n" + values +
                      "print([kovrel.hash(v) for v in values])\n")
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout) == mine
    # A memo object hashes by its unique address.
    assert mine[-1] == parse_id(kovrel.uuid(root.pt))[1]


def test_hash_needs_a_current_prefix(workspace):
    assert raised(lambda: kovrel.hash("a")) == (RuntimeError, "kovrel: no default prefix exists")


def test_is_enum_value(workspace):
    kovrel.open("ro", "rw")
    kovrel.commit()
    kovrel.close("ro")
    colour = kovrel._make_enum("Colour", ["red", "green"])
    # Read in a read-only prefix, the value stays a repr; in a read/write
    # one it is bound to the prefix.
    kovrel.open("ro", "r")
    unbound = colour.red
    kovrel.open("rw", "rw")
    bound = colour.red
    assert type(unbound).__name__ == "EnumValueRepr" and type(bound).__name__ == "EnumValue"
    for value, want in [(bound, True), (unbound, True), (colour, False), ("red", False), (5, False), (None, False)]:
        assert kovrel.is_enum_value(value) is want
    for args in ((), (1, 2)):
        assert raised(lambda: kovrel.is_enum_value(*args)) == (TypeError, "isEnumValue requires exactly 1 argument")
