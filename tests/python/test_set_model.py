# A kovrel set against a built-in set: random operations on both, over
# mixed members (ints to the int64 limits, floats, str, bytes, tuples,
# None, bools, memo objects, enum values, aware datetimes of one instant in
# two zones, and the values Python calls equal that the store hashes alike:
# 1, 1.0, True, Decimal(1); 1.5 and Decimal("1.5"); 2**61 and 2.0**61),
# compared after every step; every few steps a commit, a close and a
# reopen, and now and then a second process reads the committed set.
#
# The model holds members in a plain form (NORMAL): a memo object is
# ("memo", serial), an enum value ("enum", name), a stored tuple a built-in
# tuple, so that the model's equality is Python's on the stored values.
#
# What the model leaves out is the store's own, written here as this
# system's behaviour (and tested in test_set.py): pop() takes the member of
# the lowest stored hash, iteration and repr follow the stored hashes, not
# insertion; an empty set's repr is "{}"; set algebra makes its results in
# the current prefix (copy and union in the set's own); update() returns
# the set; stored tuples read back as kovrel Tuples.
import datetime
import decimal
import operator
import os
import textwrap

import pytest

import kovrel
import memo_models as m
from helpers import model_run

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STEPS = 120 if SANITIZED else 500

NORMAL = textwrap.dedent("""
    import kovrel
    import memo_models

    def normal(value):
        if isinstance(value, memo_models.Point):
            return ("memo", value.x)
        if type(value).__name__ in ("kovrel.EnumValue", "EnumValue", "kovrel.EnumValueRepr", "EnumValueRepr"):
            return ("enum", str(value))
        if type(value) is kovrel.types.Tuple or isinstance(value, tuple):
            return tuple(normal(v) for v in value)
        return value

    def plain(collection):
        return {normal(v) for v in collection}
""")
exec(NORMAL)

UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))
SCALARS = [0, 1, -1, 2**63 - 1, -(2**63), 255, 1.0, True, False, decimal.Decimal(1), 1.5, decimal.Decimal("1.5"),
           2**61, 2.0**61, -0.0, 0.25, "", "a", "abc", "ü" * 20, b"", b"abc", b"\x00\xff", None, (1, 2), (2, 1),
           ("abc", 5), (), datetime.datetime(2024, 5, 1, 12, 0, tzinfo=UTC),
           datetime.datetime(2024, 5, 1, 14, 0, tzinfo=PLUS2), datetime.date(2024, 2, 29)]
COLOURS = ["RED", "GREEN", "BLUE"]


class Members:
    """Random members: scalars (fresh equal copies of str and bytes, so that
    equal members are seldom identical), memo objects of a fixed pool and
    enum values."""

    def __init__(self, rng, points, colour):
        self.rng = rng
        self.points = points
        self.colour = colour

    def value(self):
        r = self.rng.random()
        if r < 0.7:
            v = self.rng.choice(SCALARS)
            if isinstance(v, str):
                return "".join(list(v))
            if isinstance(v, bytes):
                return bytes(bytearray(v))
            if type(v) is int and self.rng.random() < 0.2:
                return self.rng.randrange(-(2**63), 2**63)
            return v
        if r < 0.9:
            return self.rng.choice(self.points)
        return getattr(self.colour, self.rng.choice(COLOURS))

    def values(self, most=6):
        return [self.value() for _ in range(self.rng.randrange(most))]


def outcome(call):
    """('ok', plain result) or the kind of error that ended the call."""
    try:
        result = call()
    except KeyError:
        return "missing"
    if isinstance(result, (set, frozenset, kovrel.types.Set)):
        return "ok", plain(result)
    if result is None or isinstance(result, bool):
        return "ok", result
    return "ok", normal(result)


def hashable(members):
    """Members read from a Set, as built-in sets can hold them."""
    return [tuple(v) if type(v) is kovrel.types.Tuple else v for v in members]


def argument(rng, values):
    """The values in one of the forms the methods take, with the form that
    the model's set method gets."""
    form = rng.randrange(6)
    if form == 0:
        return set(values), {normal(v) for v in values}
    if form == 1:
        return frozenset(values), frozenset(normal(v) for v in values)
    if form == 2:
        return kovrel.set(values), {normal(v) for v in values}
    if form == 3:
        return list(values), [normal(v) for v in values]
    if form == 4:
        return iter(values), iter([normal(v) for v in values])
    return (v for v in values), (normal(v) for v in values)


def set_like(rng, values):
    form = rng.randrange(3)
    plain_values = {normal(v) for v in values}
    if form == 0:
        return set(values), plain_values
    if form == 1:
        return frozenset(values), frozenset(plain_values)
    return kovrel.set(values), plain_values


OPERATORS = {"-": operator.sub, "&": operator.and_, "^": operator.xor, "|": operator.or_}
IN_PLACE = {"-": operator.isub, "&": operator.iand, "^": operator.ixor, "|": operator.ior}
COMPARISONS = [operator.eq, operator.ne, operator.lt, operator.le, operator.gt, operator.ge]


def read_in_second_process(second):
    read = second.run(NORMAL + textwrap.dedent("""
        import memo_models as m
        kovrel._make_enum("ModelColour", ["RED", "GREEN", "BLUE"])
        kovrel.open("model", "r")
        print(repr(list(plain(m.Root().members))))
    """))
    assert read.returncode == 0, read.stderr
    return set(eval(read.stdout, {"datetime": datetime, "Decimal": decimal.Decimal}))


@pytest.mark.never_crash
def test_set_against_the_builtin_set(workspace, second):
    rng, rounds = model_run(2)
    colour = kovrel._make_enum("ModelColour", COLOURS)
    for _ in range(rounds):
        kovrel.open("model")
        root = m.Root()
        root.points = kovrel.list(m.Point(i, 0) for i in range(8))
        root.members = kovrel.set()
        members = Members(rng, list(root.points), colour)
        s, model = root.members, set()
        reopen_at = rng.randrange(5, 30)
        for step in range(STEPS):
            op = rng.randrange(100)
            if op < 20:
                v = members.value()
                s.add(v)
                model.add(normal(v))
            elif op < 30:
                v = members.value()
                which = rng.choice(["remove", "discard"])
                got = outcome(lambda: getattr(s, which)(v))
                assert got == outcome(lambda: getattr(model, which)(normal(v))), (step, which, v)
            elif op < 33:
                got = outcome(s.pop)
                if got == "missing":
                    assert not model, step
                else:
                    # The store's own order: whichever it took, the model
                    # had it.
                    model.remove(got[1])
            elif op < 34:
                s.clear()
                model.clear()
            elif op < 44:
                ours, theirs = argument(rng, members.values())
                assert s.update(ours) is s
                model.update(theirs)
            elif op < 56:
                # The methods that make a new set, with zero to two
                # arguments of any form (one-shot iterators included).
                which = rng.choice(["union", "intersection", "difference", "symmetric_difference"])
                count = 1 if which == "symmetric_difference" else rng.randrange(3)
                args = [argument(rng, members.values()) for _ in range(count)]
                got = getattr(s, which)(*[a[0] for a in args])
                want = getattr(model, which)(*[a[1] for a in args])
                assert type(got) is kovrel.types.Set
                assert plain(got) == plain(want), (step, which)
            elif op < 64:
                which = rng.choice(["issubset", "issuperset", "isdisjoint"])
                values = members.values()
                if rng.random() < 0.3:
                    values += hashable(s)
                ours, theirs = argument(rng, values)
                if which == "isdisjoint" and rng.random() < 0.3:
                    ours, theirs = kovrel.set(values), {normal(v) for v in values}
                if which == "isdisjoint" and not hasattr(ours, "__len__"):
                    ours, theirs = list(values), [normal(v) for v in values]
                assert getattr(s, which)(ours) == getattr(model, which)(theirs), (step, which)
            elif op < 76:
                # The four operators, the Set on either side of a set,
                # frozenset or Set.
                name = rng.choice(list(OPERATORS))
                ours, theirs = set_like(rng, members.values())
                if rng.random() < 0.5 or type(ours) is kovrel.types.Set:
                    got, want = OPERATORS[name](s, ours), OPERATORS[name](model, theirs)
                    assert type(got) is kovrel.types.Set
                else:
                    got, want = OPERATORS[name](ours, s), OPERATORS[name](theirs, model)
                    assert type(got) is set
                assert plain(got) == plain(want), (step, name)
            elif op < 84:
                name = rng.choice(list(IN_PLACE))
                ours, theirs = set_like(rng, members.values())
                before = s
                s = IN_PLACE[name](s, ours)
                assert s is before
                model = IN_PLACE[name](model, set(theirs))
            elif op < 94:
                compare = rng.choice(COMPARISONS)
                values = hashable(s) if rng.random() < 0.5 else []
                values += members.values(3)
                if rng.random() < 0.3:
                    values = values[1:]
                ours, theirs = set_like(rng, values)
                assert compare(s, ours) == compare(model, theirs), (step, compare)
                assert compare(ours, s) == compare(theirs, model), (step, compare, "reflected")
            else:
                v = members.value()
                assert (v in s) == (normal(v) in model), (step, v)
            assert len(s) == len(model), step
            assert plain(s) == plain(model), step
            if step == reopen_at:
                reopen_at += rng.randrange(5, 30)
                kovrel.commit()
                if rng.random() < 0.3:
                    assert read_in_second_process(second) == model
                del s, root
                kovrel.close()
                kovrel._init(str(workspace))
                kovrel.open("model")
                root = m.Root()
                members.points = list(root.points)
                s = root.members
                assert plain(s) == plain(model), step
        kovrel.commit()
        assert read_in_second_process(second) == model
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.drop("model")
