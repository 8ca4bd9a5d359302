# A kovrel dict against a built-in dict: random operations on both (item set
# and delete, get, pop, setdefault, popitem, update from dicts, Dicts, pair
# lists and keywords, fromkeys, clear, copy, ==, len), with live views and
# live iterators advanced between the changes, over mixed keys (ints to the
# int64 limits, floats, str, bytes, None, bools, enum values, aware datetimes of one
# instant in two zones, and values Python calls equal: 1, 1.0, True,
# Decimal(1); 1.5 and Decimal("1.5"); 2**61 and 2.0**61; tuples once they
# hash) and values (scalars, lists, nested dicts, memo objects); compared
# after every step; every few steps a commit, a close and a reopen, and now
# and then a second process reads the committed dict.
#
# The store's own behaviour, which the model leaves out (tested in
# test_dict.py): the order of iteration, views, repr and popitem (ascending
# stored hash, not insertion order: compared as sets, popitem checked
# against the model's pair under the returned key); a live iterator follows
# the changes of its dict (checked here by invariants: every key it returns
# is held at that moment and comes once unless removed and added again; at
# its end it has returned every key held throughout), where a built-in
# dict's raises RuntimeError.
import datetime
import decimal
import os
import textwrap

import pytest

import kovrel
import memo_models as m
from helpers import model_run, reopen

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STEPS = 120 if SANITIZED else 500

# The plain form of stored values: a memo object is ("memo", serial), a
# stored list a built-in list, a stored dict a built-in dict, a Tuple a
# tuple; `canonical` a text equal for equal dicts in any process (numbers
# exactly, instants in UTC, pairs sorted).
NORMAL = textwrap.dedent("""
    import datetime
    import decimal
    import fractions
    import kovrel
    import memo_models

    def normal(value):
        if type(value).__name__ == "EnumValue":
            return ("enum", str(value))
        if isinstance(value, memo_models.Point):
            return ("memo", value.x)
        if isinstance(value, (list, kovrel.types.List)):
            return [normal(v) for v in value]
        if isinstance(value, (dict, kovrel.types.Dict)):
            return {normal(k): normal(v) for k, v in value.items()}
        if type(value) is kovrel.types.Tuple or isinstance(value, tuple):
            return tuple(normal(v) for v in value)
        return value

    def canon(value):
        if isinstance(value, (bool, int, float, decimal.Decimal)):
            return fractions.Fraction(value)
        if isinstance(value, datetime.datetime) and value.tzinfo is not None:
            return value.astimezone(datetime.timezone.utc)
        if isinstance(value, list):
            return [canon(v) for v in value]
        if isinstance(value, tuple):
            return tuple(canon(v) for v in value)
        if isinstance(value, dict):
            return sorted((repr(canon(k)), repr(canon(v))) for k, v in value.items())
        return value

    def canonical(value):
        return repr(canon(normal(value)))
""")
exec(NORMAL)

UTC = datetime.timezone.utc
ZONE = datetime.timezone(datetime.timedelta(hours=5, minutes=30))
NOON = datetime.datetime(2024, 2, 29, 12, tzinfo=UTC)
KEYS = [0, 5, -1, -7, 2**63 - 1, -(2**63), 1, 1.0, True, decimal.Decimal(1), 1.5, decimal.Decimal("1.5"), 2**61,
        2.0**61, -0.5, 1e300, False, None, "", "a", "abc", "ü" * 20, "k" * 100, b"", b"abc", b"\xff" * 9,
        NOON, NOON.astimezone(ZONE), datetime.date(2024, 2, 29)]
SCALARS = [0, -1, 2**63 - 1, 1.5, "", "text", b"\x00", None, True, datetime.date(1, 1, 1)]


def tuples_hash():
    """Whether a tuple key read back from a dict can be looked up again
    (the store's persistent tuples have their hash)."""
    d = kovrel.dict({(1, "a"): 1})
    try:
        return next(iter(d)) in d
    except RuntimeError as e:
        if "No persisted hash" in str(e):
            return False
        raise


class Values:
    """Random keys (fresh equal copies of strings and bytes, so equal keys
    are seldom identical) and values (scalars, lists, nested dicts, memo
    objects with their own serials)."""

    def __init__(self, rng, with_tuples):
        self.rng = rng
        self.with_tuples = with_tuples
        self.serial = 0
        # Its values are those of the current prefix, asked for at each use.
        self.color = kovrel._make_enum("DictModelColor", ["RED", "GREEN", "BLUE"])

    def key(self):
        if self.with_tuples and self.rng.random() < 0.1:
            return tuple(self.key() for _ in range(self.rng.randrange(3)))
        if self.rng.random() < 0.05:
            return self.color[self.rng.randrange(3)]
        k = self.rng.choice(KEYS)
        if isinstance(k, str):
            return "".join(list(k))
        if isinstance(k, bytes):
            return bytes(bytearray(k))
        if self.rng.random() < 0.15:
            return self.rng.randrange(-(2**63), 2**63)
        return k

    def value(self, depth=0):
        r = self.rng.random()
        if r < 0.6 or depth > 1:
            return self.rng.choice(SCALARS)
        if r < 0.75:
            self.serial += 1
            return m.Point(self.serial, 0)
        if r < 0.88:
            return [self.value(depth + 1) for _ in range(self.rng.randrange(3))]
        return {self.key(): self.value(depth + 1) for _ in range(self.rng.randrange(3))}

    def pairs(self):
        return [(self.key(), self.value()) for _ in range(self.rng.randrange(5))]


def outcome(call, model=False):
    """('ok', plain result) or 'KeyError': both sides must agree."""
    try:
        result = call()
        return "ok", result if model else normal(result)
    except KeyError:
        return "KeyError"


class Walk:
    """A live iterator over the dict and what it may and must return."""

    def __init__(self, d, model):
        self.it = iter(d)
        self.must = set(model)  # held throughout since it began
        self.returned = []
        self.done = False

    def removed(self, key):
        self.must.discard(key)
        # Removed and added again: it may come again.
        self.returned = [k for k in self.returned if k != key]

    def step(self, model, where):
        try:
            key = next(self.it)
        except StopIteration:
            self.done = True
            missing = [k for k in self.must if k not in self.returned]
            assert not missing, (where, "never returned", missing)
            return
        plain = normal(key)
        assert plain in model, (where, "returned a key not held", key)
        assert plain not in self.returned, (where, "returned twice", key)
        self.returned.append(plain)


def check(d, model, views, where):
    assert len(d) == len(model), where
    assert normal(d) == model, where
    # Numbers Python calls equal: the key stored first is the one kept.
    kinds = {k: type(k) for k in model}
    for k in d:
        if isinstance(k, (int, float, decimal.Decimal)):
            assert type(k) is kinds[k], (where, k)
    for view, mode in views:
        assert len(view) == len(model), where
        if mode == "keys":
            assert {normal(k) for k in view} == set(model), where
        elif mode == "items":
            assert {normal(k): normal(v) for k, v in view} == model, where
        else:
            assert sorted(map(canonical, view)) == sorted(map(canonical, model.values())), where


def read_in_second_process(second):
    read = second.run(NORMAL + textwrap.dedent("""
        import memo_models as m
        kovrel.open("model", "r")
        print(canonical(m.Root().pairs))
    """))
    assert read.returncode == 0, read.stderr
    return read.stdout.strip()


@pytest.mark.never_crash
def test_dict_against_the_builtin_dict(workspace, second):
    rng, rounds = model_run(3)
    for _ in range(rounds):
        kovrel.open("model")
        root = m.Root()
        root.pairs = kovrel.dict()
        values = Values(rng, tuples_hash())
        d, model = root.pairs, {}
        walks, views = [], []
        reopen_at = rng.randrange(5, 40)
        for step in range(STEPS):
            op = rng.randrange(100)
            k = values.key()
            removed = []
            if op < 25:
                v = values.value()
                d[k] = v
                model[normal(k)] = normal(v)
            elif op < 33:
                # Mostly a held key (read from the dict: its stored form).
                if model and rng.random() < 0.7:
                    k = rng.choice(list(d))
                got = outcome(lambda: d.__delitem__(k))
                assert got == outcome(lambda: model.__delitem__(normal(k)), model=True), (step, "del", k)
                removed.append(k)
            elif op < 43:
                if model and rng.random() < 0.5:
                    k = rng.choice(list(d))
                if rng.random() < 0.5:
                    assert outcome(lambda: d.pop(k)) == outcome(lambda: model.pop(normal(k)), model=True), (step, "pop")
                else:
                    default = rng.choice(SCALARS)
                    assert normal(d.pop(k, default)) == model.pop(normal(k), default), (step, "pop default")
                removed.append(k)
            elif op < 53:
                if model and rng.random() < 0.5:
                    k = rng.choice(list(d))
                plain = normal(k)
                assert normal(d.get(k)) == model.get(plain), (step, "get")
                assert normal(d.get(k, "dflt")) == model.get(plain, "dflt"), (step, "get default")
                assert (k in d) == (plain in model), (step, "in")
                assert outcome(lambda: d[k]) == outcome(lambda: model[plain], model=True), (step, "item")
            elif op < 59:
                v = values.value()
                assert normal(d.setdefault(k, v)) == model.setdefault(normal(k), normal(v)), (step, "setdefault")
            elif op < 69:
                how = rng.randrange(5)
                pairs = values.pairs()
                if how == 0:
                    d.update(dict(pairs))
                elif how == 1:
                    d.update(kovrel.dict(pairs))
                elif how == 2:
                    d.update([[pk, pv] for pk, pv in pairs])
                elif how == 3:
                    d.update(iter(pairs))
                else:
                    pairs = [(f"kw{i}", v) for i, (_, v) in enumerate(pairs)]
                    d.update(**dict(pairs))
                for pk, pv in pairs:
                    model[normal(pk)] = normal(pv)
            elif op < 72:
                if model:
                    pk, pv = d.popitem()
                    assert normal(pv) == model.pop(normal(pk)), (step, "popitem")
                    removed.append(pk)
                else:
                    assert outcome(d.popitem) == "KeyError"
            elif op < 74:
                removed.extend(model)
                d.clear()
                model.clear()
            elif op < 78:
                keys = [values.key() for _ in range(rng.randrange(4))]
                made = d.fromkeys(keys, 7)
                assert normal(made) == dict.fromkeys(map(normal, keys), 7) and made is not d, step
                copy = d.copy()
                assert copy == d and d == copy and normal(copy) == model, step
                copy[("copy only",) if values.with_tuples else "copy only"] = 1
                assert copy != d, step
            elif op < 84:
                if len(views) < 3:
                    d_views = {"keys": d.keys, "values": d.values, "items": d.items}
                    mode = rng.choice(list(d_views))
                    views.append((d_views[mode](), mode))
                if len(walks) < 4:
                    walks.append(Walk(d, model))
            else:
                for walk in walks:
                    for _ in range(rng.randrange(4)):
                        if not walk.done:
                            walk.step(model, step)
                walks = [w for w in walks if not w.done]
            for key in removed:
                for walk in walks:
                    walk.removed(normal(key))
            check(d, model, views, step)

            if step == reopen_at:
                reopen_at = step + rng.randrange(5, 40)
                kovrel.commit()
                if rng.random() < 0.5:
                    walks, views = [], []
                    del d, root
                    reopen(workspace, "model")
                    root = m.Root()
                    d = root.pairs
                    check(d, model, views, (step, "reopened"))
                if rng.random() < 0.2:
                    assert read_in_second_process(second) == canonical(model), step
        kovrel.commit()
        assert read_in_second_process(second) == canonical(model)
        walks, views = [], []
        del d, root
        kovrel.close()
        kovrel._init(str(workspace))
