# A kovrel list against a built-in list: random operations on both, with
# live iterators on both advanced between the changes, over mixed items
# (ints to the int64 limits, floats, str, bytes, None, bools, nested lists,
# dates, memo objects, tuples once the store has a Python tuple type),
# compared after every step; every few steps a commit, a close and a
# reopen, and now and then a second process reads the committed list.
#
# The model holds the items in a plain form (see NORMAL): a memo object is
# ("memo", serial), a stored list a built-in list, so that equality in the
# model is what Python == gives on the stored values (memo objects equal by
# identity, Lists by their items).
#
# What the model leaves out is the store's own and tested elsewhere
# (test_list.py): its texts, tuple-of-positions subscripts, 32-bit indexes,
# the refused slice assignment and the missing insert, sort and reverse.
import datetime
import os
import textwrap

import pytest

import kovrel
import memo_models as m
from helpers import model_run

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STEPS = 120 if SANITIZED else 600

NORMAL = textwrap.dedent("""
    import datetime
    import kovrel
    import memo_models

    def normal(value):
        if isinstance(value, memo_models.Point):
            return ("memo", value.x)
        if isinstance(value, (list, kovrel.types.List)):
            return [normal(v) for v in value]
        if type(value) is kovrel.types.Tuple or isinstance(value, tuple):
            return ("tuple",) + tuple(normal(v) for v in value)
        return value
""")
exec(NORMAL)

SCALARS = [0, 1, -1, 2**63 - 1, -(2**63), 255, 256, 1.0, -0.0, 0.5, 1e300, "", "a", "abc", "ü" * 30, "x" * 300,
           b"", b"\x00", b"\xff" * 40, None, True, False, datetime.date(2024, 2, 29), datetime.date(1, 1, 1),
           datetime.datetime(2020, 5, 17, 1, 2, 3)]


def tuples_stored():
    """Whether tuples read back from a list (the store's Python tuple type
    exists)."""
    try:
        kovrel.tuple([1])
    except RuntimeError as e:
        if "not built yet" in str(e):
            return False
        raise
    return True


class Items:
    """Random values: scalars (fresh equal copies of strings and bytes, so
    equal items are seldom identical), nested lists, memo objects (each
    with its own serial) and, when they read back, tuples."""

    def __init__(self, rng, with_tuples):
        self.rng = rng
        self.with_tuples = with_tuples
        self.serial = 0

    def value(self, depth=0):
        r = self.rng.random()
        if r < 0.55 or depth > 1:
            v = self.rng.choice(SCALARS)
            if isinstance(v, str):
                return "".join(list(v))
            if isinstance(v, bytes):
                return bytes(bytearray(v))
            if isinstance(v, int) and not isinstance(v, bool) and self.rng.random() < 0.5:
                return self.rng.randrange(-(2**63), 2**63)
            return v
        if r < 0.75:
            self.serial += 1
            return m.Point(self.serial, 0)
        if r < 0.9 or not self.with_tuples:
            return [self.value(depth + 1) for _ in range(self.rng.randrange(4))]
        return tuple(self.value(depth + 1) for _ in range(self.rng.randrange(4)))

    def values(self):
        return [self.value() for _ in range(self.rng.randrange(5))]


def outcome(call, model=False):
    """('ok', plain result), or what ended the call: both sides must agree.
    The model's results are plain already."""
    try:
        result = call()
        return "ok", result if model else normal(result)
    except StopIteration:
        return "end"
    except IndexError:
        return "out of range"
    except (ValueError, RuntimeError):
        # The store raises RuntimeError where Python raises ValueError for a
        # missing item (index, remove): the same miss.
        return "miss"


def read_in_second_process(second):
    read = second.run(NORMAL + textwrap.dedent("""
        import memo_models as m
        kovrel.open("model", "r")
        print(repr(normal(m.Root().items)))
    """))
    assert read.returncode == 0, read.stderr
    return read.stdout.strip()


@pytest.mark.never_crash
def test_list_against_the_builtin_list(workspace, second):
    rng, rounds = model_run(3)
    for _ in range(rounds):
        kovrel.open("model")
        root = m.Root()
        root.items = kovrel.list()
        with_tuples = tuples_stored()
        items = Items(rng, with_tuples)
        l, model = root.items, []
        iterators = []  # [kovrel iterator, iterator over the model, met the end]
        reopen_at = rng.randrange(5, 40)
        for step in range(STEPS):
            n = len(model)
            op = rng.randrange(100)
            if op < 18:
                v = items.value()
                l.append(v)
                model.append(normal(v))
            elif op < 26:
                how = rng.random()
                if how < 0.1:
                    # By itself: the items it held, once.
                    l.extend(l)
                    model.extend(list(model))
                else:
                    vs = items.values()
                    if how < 0.3:
                        l.extend(v for v in vs)
                    elif how < 0.4:
                        l.extend(kovrel.list(vs))
                    else:
                        l.extend(vs)
                    model.extend(normal(v) for v in vs)
            elif op < 34:
                i = rng.randrange(-n - 2, n + 2) if n else rng.randrange(-2, 2)
                v = items.value()
                got = outcome(lambda: l.__setitem__(i, v))
                want = outcome(lambda: model.__setitem__(i, normal(v)), model=True)
                assert got == want, (step, "set", i)
            elif op < 40:
                i = rng.randrange(-n - 2, n + 2) if n else rng.randrange(-2, 2)
                got = outcome(lambda: l.__delitem__(i))
                assert got == outcome(lambda: model.__delitem__(i), model=True), (step, "del", i)
            elif op < 48:
                if rng.random() < 0.4:
                    assert outcome(l.pop) == outcome(model.pop, model=True), (step, "pop")
                else:
                    i = rng.randrange(-n - 2, n + 2) if n else rng.randrange(-2, 2)
                    got = outcome(lambda: l.pop(i))
                    assert got == outcome(lambda: model.pop(i), model=True), (step, "pop", i)
            elif op < 62:
                # A probe equal to a stored item (read from the list: memo
                # objects are equal by identity) or a new value.
                if n and rng.random() < 0.7:
                    i = rng.randrange(n)
                    probe, plain = l[i], model[i]
                else:
                    probe = items.value()
                    plain = normal(probe)
                which = rng.choice(["index", "count", "remove", "in"])
                if which == "index":
                    got = outcome(lambda: l.index(probe))
                    assert got == outcome(lambda: model.index(plain), model=True), step
                elif which == "count":
                    assert l.count(probe) == model.count(plain), step
                elif which == "remove":
                    got = outcome(lambda: l.remove(probe))
                    assert got == outcome(lambda: model.remove(plain), model=True), step
                else:
                    assert (probe in l) == (plain in model), step
            elif op < 64:
                l.clear()
                model.clear()
            elif op < 68:
                which = rng.randrange(3)
                if which == 0:
                    other, expected = l.copy(), list(model)
                elif which == 1:
                    vs = items.values()
                    other, expected = l + vs, model + [normal(v) for v in vs]
                else:
                    k = rng.randrange(-2, 4)
                    other, expected = l * k, model * k
                assert type(other) is kovrel.types.List and other is not l
                assert normal(other) == expected, (step, which)
                assert (other == l) == (expected == model), step
            elif op < 82:
                if iterators and rng.random() < 0.8:
                    k = rng.randrange(len(iterators))
                    mine, theirs, _ = iterators[k]
                    for _ in range(rng.randrange(1, 4)):
                        got = outcome(lambda: next(mine))
                        assert got == outcome(lambda: next(theirs), model=True), (step, "next")
                        if got == "end":
                            iterators[k][2] = True
                    if rng.random() < 0.1:
                        iterators.pop(k)
                elif len(iterators) < 6:
                    iterators.append([iter(l), iter(model), False])
            elif op < 86:
                i = rng.randrange(-n - 2, n + 2)
                assert outcome(lambda: l[i]) == outcome(lambda: model[i], model=True), (step, "get", i)
                if n:
                    s = slice(rng.randrange(-n - 1, n + 1), rng.randrange(-n - 1, n + 2),
                              rng.choice([1, 2, -1, -3]))
                    assert normal(l[s]) == model[s], (step, s)
                    picked = tuple(rng.randrange(-n, n) for _ in range(rng.randrange(4)))
                    assert normal(l[picked]) == [model[i] for i in picked], (step, picked)
            else:
                # == against built-in lists of the same items, and of one
                # item changed or one more.
                other = list(l)
                assert l == other and not (l != other) and len(l) == n, step
                if n and rng.random() < 0.5:
                    other[rng.randrange(n)] = items.value()
                else:
                    other.append(items.value())
                assert (l == other) == (normal(other) == model), step
            assert normal(l) == model and len(l) == len(model), step

            if step == reopen_at:
                reopen_at = step + rng.randrange(5, 40)
                kovrel.commit()
                if rng.random() < 0.15:
                    assert read_in_second_process(second) == repr(model)
                if iterators and rng.random() < 0.5:
                    # The iterators go on after a commit.
                    continue
                kovrel.close()
                for mine, _, ended in iterators:
                    # An iterator of a closed prefix fails, unless it met the
                    # end before.
                    assert outcome(lambda: next(mine)) == ("end" if ended else "miss"), step
                iterators = []
                kovrel._init(str(workspace))
                kovrel.open("model")
                root = m.Root()
                l = root.items
                assert normal(l) == model
        kovrel.commit()
        assert read_in_second_process(second) == repr(model)
        kovrel.close()
        kovrel._init(str(workspace))
