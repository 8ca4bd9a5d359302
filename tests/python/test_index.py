# The range index from Python: the kinds of keys and their refusals (a
# refused key leaves the index as it was), select bounds and the entries
# under None, len flushing what is pending, sort in both directions and of a
# result with a data filter, argument texts, the index that only Python
# holds while changes are pending, objects of another prefix, changes on a
# prefix open read-only; and a randomized model of adds, removes, flushes,
# commits, cancelled sections and reopens against a sorted list.
import contextvars
import datetime
import decimal
import os
import sys

import pytest

import kovrel
from helpers import memo, model_run, raised

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@memo
class Item:
    def __init__(self, n):
        self.n = n


@memo(singleton=True)
class Holder:
    def __init__(self):
        self.ix = kovrel.index()
        self.items = kovrel.list()


@memo(access_control=True)
class Doc:
    def __init__(self, ident, owner):
        self.ident = ident
        kovrel.tags(self).add(f"owner:{owner}")


def ns(query):
    return [o.n for o in query]


D = datetime.date(2024, 5, 1)
DT = datetime.datetime(2024, 5, 1, 12, 30)
T = datetime.time(8, 15)
DEC = decimal.Decimal("2.5")


@pytest.fixture
def p(workspace):
    kovrel.open("p")
    return workspace


# (keys accepted first, a key then refused, the error)
KEY_CASES = [
    ([], "a", (RuntimeError, "Unsupported index key type: 3")),
    ([], 1.5, (RuntimeError, "Unsupported index key type: 2")),
    ([None], b"x", (RuntimeError, "Unsupported index key type: 15")),
    ([1], D, (RuntimeError, "Expected an integer object, got datetime.date")),
    ([None, -7], "a", (RuntimeError, "Expected an integer object, got str")),
    ([1], 2**63, (RuntimeError, "Python integer is out of int64 range")),
    ([D], "a", (RuntimeError, "Index of DATE keys does not allow keys of type: str")),
    ([DEC], 1.5, (RuntimeError, "Index of DECIMAL keys does not allow keys of type: float")),
]


@pytest.mark.never_crash
@pytest.mark.parametrize("first, bad, error", KEY_CASES)
def test_key_kinds_and_refused_keys_leave_the_index_unchanged(p, first, bad, error):
    ix = kovrel.index()
    items = [Item(i) for i in range(len(first) + 1)]
    for key, item in zip(first, items):
        ix.add(key, item)
    before = sorted(ns(ix.select()))
    assert raised(lambda: ix.add(bad, items[-1])) == error
    assert sorted(ns(ix.select())) == before and len(ix) == len(first)
    # The same key refused by remove names the index's type, or the kind.
    assert raised(lambda: ix.remove(bad, items[0]))[0] is RuntimeError
    assert sorted(ns(ix.select())) == before
    kovrel.commit()
    assert sorted(ns(ix.select())) == before


def test_every_word_kind_is_taken_by_a_new_index(p):
    for key in [DT, datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc), D, T,
                datetime.time(8, tzinfo=datetime.timezone.utc), DEC]:
        ix = kovrel.index()
        a = Item(1)
        ix.add(key, a)
        assert ns(ix.select(low=key, high=key)) == [1]
        ix.add(None, Item(2))
        assert len(ix) == 2


def tz(hours, minutes=0):
    return datetime.timezone(datetime.timedelta(hours=hours, minutes=minutes))


Dec = decimal.Decimal
# Keys of one kind each, in no order; equal values in several forms.
ORDER_CASES = {
    "datetime": [datetime.datetime(2024, 5, 1, 12, 0, 1), datetime.datetime(1, 1, 1), datetime.datetime(9999, 12, 31),
                 datetime.datetime(2024, 5, 1, 12), datetime.datetime(2023, 12, 31, 23, 59, 59, 999999)],
    "aware datetime": [datetime.datetime(2024, 5, 1, 12, tzinfo=tz(h)) for h in (-11, -5, 0, 3, 9, 13)]
    + [datetime.datetime(2024, 5, 1, 6, 30, tzinfo=tz(5, 30)), datetime.datetime(2024, 5, 2, 1, tzinfo=tz(14)),
       datetime.datetime(2024, 4, 30, 23, tzinfo=tz(-2)), datetime.datetime(2024, 5, 1, 3, tzinfo=tz(-9))],
    "date": [datetime.date(2024, 2, 29), datetime.date.min, datetime.date.max, datetime.date(1999, 12, 31)],
    "time": [datetime.time(23, 59), datetime.time(0), datetime.time(12, 0, 0, 1), datetime.time(12)],
    "aware time": [datetime.time(h, tzinfo=tz(o)) for h, o in [(8, 2), (7, 0), (6, -3), (12, 5), (3, 0), (10, 1)]],
    "decimal": [Dec(t) for t in ["1.5", "-1E+3", "-999.5", "-1", "-0.001", "0", "0.00", "-0", "1E-60", "-1E-60",
                                 "0.001", "0.5", "1", "1.50", "2", "9.99", "10", "99999999999999999", "-2",
                                 "12345678901234.567", "0.1", "0.10000000000000001", "1E+16"]],
}


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", list(ORDER_CASES))
def test_word_keys_follow_value_order(p, kind):
    keys = ORDER_CASES[kind]
    ix = kovrel.index()
    for n, key in enumerate(keys):
        ix.add(key, Item(n))
    q = kovrel.find(Item)
    assert [keys[n] for n in ns(ix.sort(q))] == sorted(keys)
    assert [keys[n] for n in ns(ix.sort(q, desc=True))] == sorted(keys, reverse=True)
    for key in keys:
        # Bounds are inclusive and match every equal value.
        assert sorted(ns(ix.select(low=key, high=key))) == [n for n, k in enumerate(keys) if k == key]
        assert sorted(ns(ix.select(low=key))) == [n for n, k in enumerate(keys) if k >= key]


def test_word_keys_of_another_kind_are_refused(p):
    naive = datetime.datetime(2024, 5, 1)
    for first, other, text in [
        (D, naive, "Index of DATE keys does not allow keys of kind DATETIME"),
        (naive, naive.replace(tzinfo=tz(0)), "Index of DATETIME keys does not allow keys of kind DATETIME_TZ"),
        (T, DEC, "Index of TIME keys does not allow keys of kind DECIMAL"),
        (DEC, 5, "Index of DECIMAL keys does not allow keys of type: int"),
        (D, "x", "Index of DATE keys does not allow keys of type: str"),
    ]:
        ix = kovrel.index()
        a, b = Item(1), Item(2)
        ix.add(first, a)
        ix.add(None, b)
        for call in (lambda: ix.add(other, b), lambda: ix.remove(other, a), lambda: ix.select(low=other)):
            assert raised(call) == (RuntimeError, text)
        assert sorted(ns(ix.select())) == [1, 2]
        kovrel.commit()
        # The kind is kept with the index.
        assert raised(lambda: ix.add(other, b)) == (RuntimeError, text)
        # Cleared, the index takes a kind anew.
        ix.clear()
        if not isinstance(other, str):
            ix.add(other, b)
            assert ns(ix.select()) == [2]


def test_select_bounds_are_inclusive_and_nulls_follow_the_open_side(p):
    ix = kovrel.index()
    for k in [3, 5, 7, 10, 12, None, None]:
        ix.add(k, Item(k))
    # len flushes what is pending.
    assert len(ix) == 7
    for kwargs, want in [
        ({"low": 5, "high": 10}, [5, 7, 10]),
        ({"low": 5}, [5, 7, 10, 12, None, None]),
        ({"high": 5}, [3, 5]),
        ({"high": 5, "null_first": True}, [None, None, 3, 5]),
        ({"low": 5, "null_first": True}, [5, 7, 10, 12]),
        ({}, [3, 5, 7, 10, 12, None, None]),
        ({"null_first": True}, [None, None, 3, 5, 7, 10, 12]),
        ({"low": 11, "high": 11}, []),
        ({"low": 10, "high": 5}, []),
    ]:
        got = ns(ix.select(**kwargs))
        # The order among the results is not fixed: compare them as a bag.
        assert sorted(got, key=repr) == sorted(want, key=repr), kwargs
        assert ns(ix.range(**kwargs)) == got
    assert raised(lambda: ix.select(low="a")) == (RuntimeError, "Expected an integer object, got str")
    assert raised(lambda: ix.select(1, 2, True, 4))[0] is TypeError


def test_sort_orders_a_query_by_its_keys(p):
    ix = kovrel.index()
    keys = {0: 30, 1: -4, 2: None, 3: 12, 4: 12, 5: 2**63 - 1, 6: -(2**63)}
    items = {i: Item(i) for i in keys}
    for i, k in keys.items():
        ix.add(k, items[i])
    kovrel.commit()
    q = kovrel.find(Item)
    by_key = sorted((k for k in keys.values() if k is not None))
    for desc in (False, True):
        for null_first in (False, True):
            got = [keys[n] for n in ns(ix.sort(q, desc=desc, null_first=null_first))]
            keyed = sorted(by_key, reverse=desc)
            assert got == ([None] + keyed if null_first else keyed + [None]), (desc, null_first)
    # Sorting a sorted result sorts again; other keywords are ignored.
    again = ix.sort(ix.sort(q, desc=True), other=1)
    assert [keys[n] for n in ns(again)] == by_key + [None]
    assert len(ix.sort(q)) == 7 and ns(ix.sort(q)[1:3]) == [n for n in ns(ix.sort(q))][1:3]


def test_argument_errors(p):
    ix = kovrel.index()
    a = Item(1)
    for call, error in [
        (lambda: ix.add(1), (TypeError, "add() takes exactly two arguments")),
        (lambda: ix.add(1, a, 2), (TypeError, "add() takes exactly two arguments")),
        (lambda: ix.remove(1), (TypeError, "remove() takes exactly two arguments")),
        (lambda: ix.sort(kovrel.find(Item), True), (TypeError, "sort() takes exactly one positional argument")),
        (lambda: ix.sort(), (TypeError, "sort() takes exactly one positional argument")),
        (lambda: ix.sort(5), (TypeError, "sort() takes ObjectIterable as an argument")),
        (lambda: kovrel.index(1), (TypeError, "Index object does not accept arguments")),
        (lambda: len(kovrel.types.Index()), (RuntimeError, "Object instance inaccessible")),
    ]:
        assert raised(call) == error
    assert raised(lambda: ix.add(1, 5))[0] is RuntimeError
    assert len(ix) == 0


@pytest.mark.never_crash
def test_an_index_held_only_by_python_lives_while_changes_are_pending(workspace):
    # No autocommit: a commit between two counts would let the hold go.
    kovrel.open("p", autocommit=False)
    holder = Holder()
    kovrel.commit()
    ix = kovrel.index()
    base = sys.getrefcount(ix)
    ix.add(1, Item(1))
    ix.add(2, Item(2))
    # The pending changes hold the object once, however many.
    assert sys.getrefcount(ix) == base + 1
    ix.flush()
    assert sys.getrefcount(ix) == base + 1
    holder.other = ix
    del ix
    kovrel.commit()
    ix = holder.other
    assert sorted(ns(ix.select())) == [1, 2]
    base = sys.getrefcount(ix)
    ix.add(3, Item(3))
    assert sys.getrefcount(ix) == base + 1
    kovrel.commit()
    assert sys.getrefcount(ix) == base


@memo(immutable=True)
class Fixed:
    def __init__(self, n):
        self.n = n


def test_immutable_objects_are_refused(p):
    ix = kovrel.index()
    ix.add(1, Item(1))
    for fixed in [Fixed(2), Fixed(3)]:
        assert raised(lambda: ix.add(2, fixed)) == (RuntimeError, "Expected a memo object")
    assert ns(ix.select()) == [1]
    kovrel.commit()
    assert ns(ix.select()) == [1]


def test_objects_of_another_prefix_are_refused(p):
    kovrel.open("q")
    other = Item(9)
    kovrel.open("p")
    ix = kovrel.index()
    assert raised(lambda: ix.add(1, other)) == (RuntimeError, "Index cannot hold objects of another prefix")
    assert len(ix) == 0


def test_changes_are_refused_at_once_on_a_read_only_prefix(p):
    holder = Holder()
    holder.ix.add(1, Item(1))
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(p))
    kovrel.open("p", "r")
    ix = Holder().ix
    a = next(iter(kovrel.find(Item)))
    for call in (lambda: ix.add(2, a), lambda: ix.remove(1, a), ix.flush, ix.clear):
        assert raised(call) == (RuntimeError, "Cannot modify read-only prefix: p")
    # Nothing was buffered: reads still answer.
    assert ns(ix.select()) == [1] and len(ix) == 1


def test_changes_are_refused_in_a_read_only_section(p):
    ix = kovrel.index()
    a = Item(1)
    section = kovrel.begin_read_only()
    for call in (lambda: ix.add(1, a), lambda: ix.remove(1, a), ix.flush, ix.clear):
        assert raised(call) == (RuntimeError, "kovrel read_only context forbids mutation")
    section.close()
    assert len(ix) == 0
    kovrel.commit()


@pytest.mark.never_crash
def test_a_sorted_result_with_a_data_filter_keeps_its_order(p):
    var = contextvars.ContextVar("filter")
    kovrel._init_data_filter(var)
    docs = [Doc(i, i % 2) for i in range(10)]
    ix = kovrel.index()
    # Keys against the order of creation (and of addresses).
    for d in docs:
        ix.add(100 - d.ident, d)
    kovrel.commit()
    try:
        var.set(kovrel.predicate("owner:1"))
        q = kovrel.find(Doc)
        assert [d.ident for d in ix.sort(q)] == [9, 7, 5, 3, 1]
        assert [d.ident for d in ix.sort(q, desc=True)] == [1, 3, 5, 7, 9]
        assert len(ix.sort(q)) == 5
        assert [d.ident for d in ix.sort(q)[1:3]] == [7, 5]
        # A sort of nothing stays empty under the filter.
        for empty in (kovrel.find(Doc, "owner:7"), kovrel.find(Doc, "owner:0")):
            assert (list(ix.sort(empty)), len(ix.sort(empty)), bool(ix.sort(empty))) == ([], 0, False)
        assert sorted(d.ident for d in ix.select(low=95)) == [1, 3, 5]
    finally:
        var.set(None)


def _check(ix, q, model):
    """Every select and sort of the index against the model: a list of
    (key, n) pairs, one per object at most."""
    keyed = sorted(k for k, _ in model if k is not None)
    nulls = [n for k, n in model if k is None]
    key_of = {n: k for k, n in model}
    assert len(ix) == len(model)
    bounds = [None] + sorted(set(keyed))[:3] + [-1, 0, 2]
    for low in bounds:
        for high in bounds:
            for null_first in (False, True):
                want = [n for k, n in model if k is not None and (low is None or k >= low)
                        and (high is None or k <= high)]
                if (high is None and not null_first) or (low is None and null_first):
                    want += nulls
                got = ns(ix.select(low=low, high=high, null_first=null_first))
                assert sorted(got) == sorted(want), (low, high, null_first)
    for desc in (False, True):
        for null_first in (False, True):
            got = [n for n in ns(ix.sort(q, desc=desc, null_first=null_first)) if n in key_of]
            assert sorted(got) == sorted(key_of)
            keys = sorted(keyed, reverse=desc)
            none = [None] * len(nulls)
            assert [key_of[n] for n in got] == (none + keys if null_first else keys + none), (desc, null_first)


@pytest.mark.never_crash
def test_random_changes_against_a_sorted_list(p):
    rng, rounds = model_run(60 if SANITIZED else 300)
    holder = Holder()
    objects = [Item(n) for n in range(40)]
    for o in objects:
        holder.items.append(o)
    kovrel.commit()
    ix = holder.ix
    model = []  # (key, n)
    values = [None, -(2**63), 2**63 - 1] + list(range(-5, 6))
    for step in range(rounds):
        op = rng.random()
        if op < 0.45 or not model:
            free = [o for o in objects if all(n != o.n for _, n in model)]
            if free:
                o = rng.choice(free)
                k = rng.choice(values)
                ix.add(k, o)
                model.append((k, o.n))
        elif op < 0.7:
            k, n = model.pop(rng.randrange(len(model)))
            ix.remove(k, objects[n])
        elif op < 0.75:
            # A pair that is not there: no error, no change.
            o = rng.choice(objects)
            k = rng.choice(values)
            if (k, o.n) not in model:
                ix.remove(k, o)
        elif op < 0.8:
            ix.flush()
        elif op < 0.87:
            kovrel.commit()
        elif op < 0.93:
            section = kovrel.begin_atomic()
            for _ in range(rng.randrange(1, 5)):
                free = [o for o in objects if all(n != o.n for _, n in model)]
                if model and rng.random() < 0.4:
                    k, n = rng.choice(model)
                    ix.remove(k, objects[n])
                elif free:
                    ix.add(rng.choice(values), rng.choice(free))
            section.cancel()
        else:
            kovrel.commit()
            del ix, holder
            objects = None
            kovrel.close()
            kovrel._init(str(p))
            kovrel.open("p")
            holder = Holder()
            ix = holder.ix
            objects = sorted(holder.items, key=lambda o: o.n)
        if step % 5 == 0 or op >= 0.8:
            _check(ix, kovrel.find(Item), model)
    kovrel.commit()
    _check(ix, kovrel.find(Item), model)
