# Memo classes shared by the tests and the second interpreters they start
# (a class is found again in a prefix by its module and name).
import datetime
import decimal

import kovrel

from helpers import memo


@memo
class Point:
    def __init__(self, x=0, y=0):
        self.x = x
        self.y = y

    def norm1(self):
        return abs(self.x) + abs(self.y)


@memo
class Point3(Point):
    def __init__(self, x=0, y=0, z=0):
        Point.__init__(self, x, y)
        self.z = z


@memo(singleton=True)
class Root:
    def __init__(self, title="root"):
        self.title = title
        self.count = 0


# Values of every kind the attribute tests store.
VALUES = [None, True, False, 0, -1, 2**63 - 1, -(2**63), 1.5, -0.0, "", "text", "ü" * 40, b"", b"\x00\xff",
          datetime.date(2024, 2, 29), datetime.datetime(2020, 1, 2, 3, 4, 5, 6), datetime.time(23, 59, 1),
          decimal.Decimal("1.25"), decimal.Decimal("-100")]


# Objects whose __init__ applies a list of (name, value) steps, a value of
# DELETE deleting the name: staged members set and removed before the object
# exists.
DELETE = ("delete",)


@memo
class Bag:
    def __init__(self, ident, steps=()):
        self.ident = ident
        for name, value in steps:
            if value is DELETE:
                delattr(self, name)
            else:
                setattr(self, name, value)


@memo
class Bag2(Bag):
    def __init__(self, ident, steps=()):
        Bag.__init__(self, ident, steps)


def snapshot(obj):
    """The stored members of a memo object, references as ("ref", ident)."""
    out = {}
    for name, value in obj.__dict__.items():
        out[name] = ("ref", value.ident) if kovrel.is_memo(value) else value
    return out


# Immutable classes: a plain one, and two intern ones (one holding a
# reference to another intern instance).
@memo(immutable=True)
class Frozen:
    def __init__(self, a, b="b"):
        self.a = a
        self.b = b


@memo(immutable=True, intern=True)
class Key:
    def __init__(self, name, n=None):
        self.name = name
        self.n = n


@memo(immutable=True, intern=True)
class KeyPair:
    def __init__(self, left, right, note=None):
        self.left = left
        self.right = right
        self.note = note


@memo(immutable=True, singleton=True)
class Settings:
    def __init__(self, level=1):
        self.level = level


def intern_canon(value):
    """The content of a value as intern classes compare it: equal exactly
    when the stored contents are (1, 1.0 and True differ, as do 0.0 and
    -0.0, and str and bytes)."""
    import struct

    if isinstance(value, bool):
        return ("b", value)
    if isinstance(value, int):
        return ("i", value)
    if isinstance(value, float):
        return ("f", struct.pack("<d", value))
    if isinstance(value, (str, bytes)) or value is None:
        return (type(value).__name__, value)
    if isinstance(value, Key):
        return ("K", intern_canon(value.name), intern_canon(value.n))
    if isinstance(value, KeyPair):
        return ("P", intern_canon(value.left), intern_canon(value.right), intern_canon(value.note))
    raise TypeError(type(value))


# An instance that hands itself out from its __init__, which then raises:
# half made, it must not be storable.
@memo
class HalfMade:
    def __init__(self, out):
        self.part = "staged before the failure"
        out.append(self)
        raise ValueError("half made")
