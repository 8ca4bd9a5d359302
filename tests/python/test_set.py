# kovrel sets from Python: methods, operators and comparisons with their
# exact texts, the store's own behaviour (hash order, results' prefixes),
# iterators over a changing set, the life cycle (read-only and closed
# prefixes, the types called directly), bad input, and sets stored as
# members read back in a second process.
import datetime
import decimal
import gc
import sys

import pytest

import kovrel
import memo_models as m
from helpers import memo, raised


@pytest.mark.never_crash
def test_method_texts_and_arity(p):
    s = kovrel.set([1, 2])
    cases = [
        (lambda: s.add(), (TypeError, "add() takes exactly one argument")),
        (lambda: s.add(1, 2), (TypeError, "add() takes exactly one argument")),
        (lambda: s.add([1]), (TypeError, "unhashable type: 'list'")),
        (lambda: s.remove(5), (KeyError, "'Element not found'")),
        (lambda: s.remove(), (TypeError, "remove() takes exactly one argument")),
        (lambda: s.discard(), (TypeError, "discard() takes exactly one argument")),
        (lambda: s.discard(5), ("ok", None)),
        (lambda: s.symmetric_difference(), (TypeError, "symmetric_difference() takes exacly 1 argument")),
        (lambda: s.symmetric_difference([1], [2]), (TypeError, "symmetric_difference() takes exacly 1 argument")),
        (lambda: s.symmetric_difference(5), (RuntimeError, "argument must be a sequence or set")),
        (lambda: s.issubset(), (TypeError, "issubset() takes exactly one argument")),
        (lambda: s.issuperset(), (TypeError, "issuperset() takes exactly one argument")),
        (lambda: s.isdisjoint(), (TypeError, "isdisjoint() takes exactly one argument")),
        (lambda: s.union(5), (TypeError, "argument must be a sequence or set")),
        (lambda: s.intersection(5), (TypeError, "argument must be a sequence or set")),
        (lambda: s.update(5), (TypeError, "argument must be a sequence or set")),
        (lambda: s.isdisjoint(iter([1])), (TypeError, "object of type 'list_iterator' has no len()")),
        (lambda: s - [2], (TypeError, "unsupported operand type(s) for -: 'Set' and 'list'")),
        (lambda: s < [1, 2], (TypeError, "'<' not supported between instances of 'Set' and 'list'")),
        (lambda: kovrel.set(5), (TypeError, "'int' object is not iterable")),
        (lambda: kovrel.set([1], [2]), (TypeError, "set expected at most 1 argument, got 2")),
        (lambda: kovrel.set([1], [2], [3]), (TypeError, "set expected at most 1 argument, got 3")),
        (lambda: hash(s), (TypeError, "unhashable type: 'Set'")),
    ]
    for call, expected in cases:
        assert raised(call) == expected
    assert s == {1, 2}
    s.add(1)
    assert len(s) == 2
    assert s.pop() == 1 and s.pop() == 2
    assert raised(s.pop) == (KeyError, "'Cannot pop from empty set'")
    assert repr(s) == str(s) == "{}"
    assert s.update([3]) is s and s == {3}
    assert s.isdisjoint([]) is True
    assert sorted(kovrel.set("ab")) == ["a", "b"]


@pytest.mark.never_crash
def test_operators_comparisons_and_where_results_live(workspace):
    kovrel.open("home")
    s = kovrel.set([1, 2])
    kovrel.open("other")
    assert s == {1, 2} and s == frozenset({1, 2}) and s != {1, 3} and s != [1, 2] and not s == [1, 2]
    assert s <= {1, 2, 3} and s < {1, 2, 3} and not s < {1, 2} and s <= {1, 2}
    assert s >= {1} and s > {1} and not s > {1, 2} and not s > frozenset({1, 2})
    assert {1, 2, 3} > s and frozenset({1, 2}) == s and {1} < s
    for made in (s - {2}, s & {2}, s ^ {3}, s | {3}, s.difference([2]), s.intersection([2]),
                 s.symmetric_difference([2])):
        assert type(made) is kovrel.types.Set
    assert s - {2} == {1} and s & {2} == {2} and s ^ {2, 3} == {1, 3} and s | frozenset({3}) == {1, 2, 3}
    assert {1, 2, 3} - s == {3} and type({1, 2, 3} - s) is set
    assert {1, 2, 3} & s == {1, 2} and type(frozenset({1}) & s) is set
    assert {2, 3} ^ s == {1, 3} and {5} | s == {1, 2, 5}
    assert s.union([3], {4}) == {1, 2, 3, 4}
    assert s.intersection([2, 3]) == {2} and s.symmetric_difference([2, 3]) == {1, 3}
    assert s.difference([2, 3], {1}) == set() and s.intersection({1, 2}, [2]) == {2}
    # In place: s itself.
    before = s
    s -= [2]
    s |= iter([7])
    s &= {1, 7, 9}
    s ^= frozenset({9})
    assert s is before and s == {1, 7, 9}


def test_results_live_in_the_current_prefix_copies_and_unions_in_the_sets_own(workspace):
    kovrel.open("home")
    s = kovrel.set([1, 2])
    kovrel.open("other")
    algebra = [s - {2}, s & {2}, s ^ {3}, s.difference([1]), s.intersection([1]), s.symmetric_difference([1]),
               kovrel.set([1])]
    own = [s.copy(), s.union(), s.union([3]), s | {3}, s.intersection(), s.difference()]
    kovrel.close("other")
    for made in algebra:
        assert raised(lambda: len(made)) == (RuntimeError, "Object instance inaccessible")
    assert [len(made) for made in own] == [2, 2, 3, 3, 2, 2] and len(s) == 2


@pytest.mark.never_crash
def test_equal_values_and_shared_hashes(p):
    @memo
    class Item:
        pass

    one, two = Item(), Item()
    s = kovrel.set([1, 1.0, True, decimal.Decimal(1)])
    assert len(s) == 1 and list(s) == [1]
    s.update([1.5, decimal.Decimal("1.5"), 2**61, 2.0**61])
    assert len(s) == 3 and 2.0**61 in s and decimal.Decimal("1.5") in s
    utc = datetime.datetime(2024, 5, 1, 12, tzinfo=datetime.timezone.utc)
    shifted = utc.astimezone(datetime.timezone(datetime.timedelta(hours=-7)))
    s.add(utc)
    s.add(shifted)
    assert len(s) == 4 and shifted in s
    # Values the store hashes alike that Python tells apart: both stay.
    shared = kovrel.set(["abc", b"abc", (1, 2), (2, 1)])
    assert len(shared) == 4 and "abc" in shared and b"abc" in shared and (2, 1) in shared
    # isdisjoint confirms a shared hash by equality, between two Sets too.
    for left, right in [(["abc"], [b"abc"]), ([(1, 2)], [(2, 1)]), ([one], [two]), ([5, (3, 4)], [(4, 3)])]:
        assert kovrel.set(left).isdisjoint(kovrel.set(right)) is True
        assert kovrel.set(left).isdisjoint(right) is True
    assert kovrel.set(["x", one]).isdisjoint(kovrel.set([one])) is False
    assert kovrel.set([1]).isdisjoint(kovrel.set([1.0])) is False


def test_memo_objects_of_two_prefixes_are_no_common_members(workspace):
    kovrel.open("a")
    first = m.Point(1, 1)
    kovrel.open("b")
    second_ = m.Point(1, 1)
    # Two memo objects of two prefixes may share an address; they are not
    # equal, so neither counts as a member of the other's set.
    sa = kovrel.set([first])
    sb = kovrel.set([second_])
    assert sa.isdisjoint(sb) and sb.isdisjoint(sa)
    assert first in sa and second_ not in sa


@pytest.mark.never_crash
def test_one_shot_arguments_are_read_once(p):
    s = kovrel.set([1, 2, 3])
    assert s.difference(iter([2])) == {1, 3}
    assert s.intersection(x for x in [2, 3, 9]) == {2, 3}
    assert s.difference(x for x in [1]) == {2, 3}
    assert s.issubset(x for x in [1, 2, 3, 4]) is True
    assert s.intersection(iter([2]), iter([2, 3])) == {2}
    # Unhashable items: read into a list, compared by equality.
    assert s.difference([[1], 2]) == {1, 3}
    assert s.symmetric_difference(iter([3, 4])) == {1, 2, 4}


@pytest.mark.never_crash
def test_iterators_see_each_member_once_while_members_go(p):
    members = list(range(200)) + [f"k{i}" for i in range(100)]
    s = kovrel.set(members)
    seen = []
    for member in s:
        seen.append(member)
        s.remove(member)
    assert sorted(map(str, seen)) == sorted(map(str, members)) and len(s) == 0
    # Popping the member an iterator stands on, and adding behind it.
    s.update(range(50))
    it = iter(s)
    got = [next(it)]
    s.pop()
    got += list(it)
    assert len(got) == len(set(got)) == 50
    # Members come in ascending stored hash: ints by value.
    assert list(kovrel.set([5, 3, 9, 1])) == [1, 3, 5, 9]
    assert raised(lambda: next(kovrel.types.__dict__["kovrel.SetObjectIterator"]())) == (
        RuntimeError, "Instance of type: kvl::object_model::SetIterator is no longer accessible")


def test_read_only_prefix_refuses_changes_and_makings(workspace):
    kovrel.open("ro")
    holder = m.Root()
    holder.s = kovrel.set([1, "two"])
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("ro", "r")
    s = m.Root().s
    refused = (RuntimeError, "Cannot modify read-only prefix: ro")
    calls = [lambda: s.add(3), lambda: s.remove(1), lambda: s.discard(1), s.pop, s.clear, lambda: s.update([3]),
             s.copy, s.union, lambda: s | {3}, lambda: s - {1}, lambda: s & {1}, lambda: s ^ {1},
             lambda: s.difference([1]), lambda: s.intersection([1]), lambda: s.symmetric_difference([1]),
             kovrel.set, lambda: kovrel.set([1])]
    for call in calls:
        assert raised(call) == refused

    def in_place():
        nonlocal s
        s |= {5}

    assert raised(in_place) == refused
    assert len(s) == 2 and 1 in s and "two" in s and s.issubset({1, "two", 3}) and s.issuperset([1])
    assert s == {1, "two"} and sorted(map(str, s)) == ["1", "two"] and {1, 5} - s == {5}


@pytest.mark.never_crash
def test_closed_prefix_and_types_called_directly(workspace):
    kovrel.open("p")
    s = kovrel.set([1, 2])
    it = iter(s)
    next(it)
    kovrel.close()
    gone = (RuntimeError, "Object instance inaccessible")
    calls = [lambda: len(s), lambda: 1 in s, lambda: s.add(1), lambda: s.remove(1), s.pop, s.clear, s.copy,
             lambda: s | {1}, lambda: s == {1, 2}, lambda: repr(s), lambda: iter(s), lambda: next(it),
             lambda: s.issubset([1]), lambda: s.isdisjoint([1]), lambda: {1} - s]
    for call in calls:
        assert raised(call) == gone
    del s, it
    kovrel._init(str(workspace))
    kovrel.open("p")
    for bare in (kovrel.types.Set(), kovrel.types.WeakSet()):
        for call in (lambda: len(bare), lambda: bare.add(1), lambda: 1 in bare, lambda: repr(bare),
                     lambda: iter(bare), bare.copy, bare.clear):
            assert raised(call) == gone
    assert raised(lambda: kovrel.types.Set() == {1}) == gone
    made = kovrel.set([1])
    with pytest.raises(TypeError, match="unhashable type: 'Set'"):
        made.add(kovrel.types.Set())
    assert made == {1}
    with pytest.raises(TypeError):
        class Sub(kovrel.types.Set):  # noqa: F841  (final type)
            pass


@pytest.mark.never_crash
def test_bad_input_leaves_the_set_and_counts_unchanged(workspace, second):
    kovrel.open("p")
    root = m.Root()
    root.s = kovrel.set(["kept", 1])
    kovrel.commit()
    s = root.s

    class BadHash:
        def __hash__(self):
            raise ValueError("no hash")

    @memo
    class Grumpy:
        def __eq__(self, other):
            raise ValueError("no eq")

        __hash__ = object.__hash__

    key = "probe" + str(12345)
    held = sys.getrefcount(key)
    cases = [
        (lambda: s.add([key]), (TypeError, "unhashable type: 'list'")),
        (lambda: s.add(float("nan")), (RuntimeError, "Unable to hash NaN")),
        (lambda: s.add(object()), (RuntimeError, "Type unsupported by kovrel: object")),
        (lambda: s.add((key, [1])), (TypeError, "unhashable type: 'list'")),
        (lambda: s.update([key, [1]]), (TypeError, "unhashable type: 'list'")),
        (lambda: s.add(BadHash()), (RuntimeError, "Type unsupported by kovrel: BadHash")),
        (lambda: kovrel.set([key, [1]]), (TypeError, "unhashable type: 'list'")),
        (lambda: [key] in s, (TypeError, "unhashable type: 'list'")),
    ]
    for call, expected in cases:
        assert raised(call) == expected
    # The update kept what it added before the failing item, as Python's.
    assert key in s
    s.discard(key)
    assert s == {"kept", 1} and sys.getrefcount(key) == held
    # ^= checks every item before it changes anything.
    with pytest.raises(TypeError):
        s ^= ["kept", [1]]
    assert s == {"kept", 1}
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        print(sorted(map(str, m.Root().s)))
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "['1', 'kept']"
    # A failing == is reached only between members under one hash: the
    # tuples (a, b) and (b, a) share theirs. Objects changed since the last
    # commit (a stored reference taken and given back counts) are held until
    # the next one, which autocommit may run at any time: the counts are
    # compared between commits.
    a, b = Grumpy(), Grumpy()
    pair = kovrel.set([(a, b)])
    kovrel.commit()

    def counts():
        return sys.getrefcount(a), sys.getrefcount(b), kovrel.getrefcount(a), kovrel.getrefcount(b)

    before = counts()
    failed = (RuntimeError, "Comparison failed")
    for call in (lambda: pair.add((b, a)), lambda: pair.remove((b, a)), lambda: pair.discard((b, a)),
                 lambda: (b, a) in pair, lambda: pair ^ {(b, a)}, lambda: pair.isdisjoint(kovrel.set([(b, a)]))):
        assert raised(call) == failed
    kovrel.commit()
    assert len(pair) == 1 and counts() == before


@pytest.mark.never_crash
def test_sets_stored_as_members_read_back_as_sets(workspace, second):
    kovrel.open("shared")
    root = m.Root("sets")
    point = m.Point(3, 4)
    root.plain = {1, "a", (2, 3), point}
    assert type(root.plain) is kovrel.types.Set and point in root.plain and root.plain is root.plain
    root.made = kovrel.set([point])
    root.weak = kovrel.weak_set([point])
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        plain, made, weak = root.plain, root.made, root.weak
        point = next(iter(made))
        print(type(plain).__name__, len(plain), 1 in plain, "a" in plain, (2, 3) in plain, point in plain,
              point.y, type(weak).__name__, point in weak, len(weak))
        del plain, made, weak, root, point
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "Set 4 True True True True 4 WeakSet True 1"
