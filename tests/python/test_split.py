# split_by and _split_by_snapshots: which tag each result matched (once with
# exclusive, once per tag without), decorations kept through slicing and
# the data filter, the argument rules; each result loaded in several
# snapshots, an object newer than a snapshot, and a closed snapshot.
import pytest

import kovrel
import memo_models as m
from helpers import raised

NOT_ACCESSIBLE = "ObjectIterator is no longer accessible (prefix or snapshot closed)"


def tagged():
    """Points 0..9 tagged "even"/"odd", the multiples of three also "three"."""
    made = [m.Point(i, 0) for i in range(10)]
    for p in made:
        kovrel.tags(p).add("even" if p.x % 2 == 0 else "odd")
        if p.x % 3 == 0:
            kovrel.tags(p).add("three")
    kovrel.commit()
    return made


def pairs(result):
    return sorted((p.x, tag) for p, tag in result)


@pytest.mark.never_crash
def test_split_reports_the_matching_tag(workspace):
    kovrel.open("p")
    made = tagged()
    q = kovrel.find(m.Point)
    both = pairs(kovrel.split_by(["three", "even"], q, exclusive=False))
    assert both == sorted([(x, "even") for x in range(0, 10, 2)] + [(x, "three") for x in (0, 3, 6, 9)])
    one = kovrel.split_by(["three", "even"], q)
    got = pairs(one)
    # Each object once, with one of the tags it carries.
    assert [x for x, _ in got] == [0, 2, 3, 4, 6, 8, 9]
    for x, tag in got:
        assert (tag == "even" and x % 2 == 0) or (tag == "three" and x % 3 == 0)
    assert len(one) == 7
    # Results come in the query's descending order.
    assert [p.x for p, _ in one] == sorted([p.x for p, _ in one], reverse=True)
    # Slices keep the decorations.
    assert pairs(one[1:4]) == pairs(list(one)[1:4])
    # A narrower query, a tag nobody carries, an unknown string.
    assert pairs(kovrel.split_by(["odd", "absent", "nothing-at-all"], kovrel.find("three"))) == [
        (3, "odd"), (9, "odd")]
    assert list(kovrel.split_by(["absent"], q)) == [] and not kovrel.split_by([], q)
    # Positions give the tuples too.
    first = list(one)[0]
    assert one[0,] == (first,)
    del made


def test_split_argument_rules(workspace):
    kovrel.open("p")
    made = tagged()
    q = kovrel.find(m.Point)
    assert raised(lambda: kovrel.split_by("even", q)) == (
        RuntimeError, "Invalid argument type: str (iterable expected)")
    assert raised(lambda: kovrel.split_by(5, q)) == (RuntimeError, "Invalid argument type: int (iterable expected)")
    assert raised(lambda: kovrel.split_by([kovrel.as_tag(made[0])], q)) == (
        RuntimeError, "Unable to convert to tag: kovrel.Tag")
    assert raised(lambda: kovrel.split_by([1.5], q)) == (RuntimeError, "Unable to convert to tag: float")
    assert raised(lambda: kovrel.split_by(["even"], [q])) == (RuntimeError, "Invalid argument type")
    assert raised(lambda: kovrel.split_by(["even"]))[0] is TypeError
    # Memo objects as split tags: the objects tagged with them.
    holder = m.Point(100, 0)
    kovrel.tags(made[1]).add(holder)
    kovrel.commit()
    assert [(p.x, t.x) for p, t in kovrel.split_by([holder], q)] == [(1, 100)]
    kovrel.close("p")
    assert raised(lambda: kovrel.split_by(["even"], q)) == (RuntimeError, NOT_ACCESSIBLE)


@pytest.mark.never_crash
def test_split_by_snapshots(workspace):
    kovrel.open("p")
    made = tagged()
    older = kovrel.snapshot()
    for p in made:
        p.y = p.x * 10
    newer_point = m.Point(50, 0)
    kovrel.tags(newer_point).add("even")
    kovrel.commit()
    newer = kovrel.snapshot()
    q = kovrel.find(m.Point, "three")
    split = kovrel._split_by_snapshots(q, older, newer)
    rows = sorted((a.x, a.y, b.y) for a, b in split)
    assert rows == [(x, 0, x * 10) for x in (0, 3, 6, 9)]
    assert len(split) == 4
    # Three snapshots, and slicing keeps the split.
    assert all(len(row) == 3 for row in kovrel._split_by_snapshots(q, older, newer, newer)[1:3])
    # An object newer than the older snapshot cannot be loaded there.
    evens = kovrel._split_by_snapshots(kovrel.find(m.Point, "even"), newer, older)
    assert raised(lambda: list(evens)) == (RuntimeError, "Invalid UUID or object has been deleted")
    # Argument rules.
    assert raised(lambda: kovrel._split_by_snapshots(q, older)) == (
        TypeError, "splitBySnapshots requires at least 3 arguments")
    assert raised(lambda: kovrel._split_by_snapshots(q, older, "newer")) == (TypeError, "Invalid argument type")
    assert raised(lambda: kovrel._split_by_snapshots([q], older, newer)) == (TypeError, "Invalid argument type")
    # A closed snapshot fails the next iteration.
    older.close()
    assert raised(lambda: list(split)) == (RuntimeError, NOT_ACCESSIBLE)
    newer.close()
    del made


def test_an_enum_value_of_another_prefix_is_reported_as_this_prefixs(workspace):
    e = kovrel._make_enum("SplitShade", ["RED", "BLUE"])
    kovrel.open("p")
    points = [m.Point(i, 0) for i in range(3)]
    kovrel.tags(points[1]).add(e.RED)
    kovrel.commit()
    q = kovrel.find(m.Point)
    kovrel.open("q")
    theirs = e.RED
    assert kovrel._get_prefix_of(theirs)[0] == "q"
    [(point, tag)] = list(kovrel.split_by([theirs, e.BLUE], q))
    assert point.x == 1 and tag == theirs and kovrel._get_prefix_of(tag)[0] == "p"
    del points
