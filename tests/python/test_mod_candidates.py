# _select_mod_candidates: objects on data pages written between two states.
# Candidates come from the data-page change log alone: every object on a
# written page (changed or not), nothing for a range that wrote no data
# page, the query's order kept; and the argument rules.
import pytest

import kovrel
import memo_models as m
from helpers import raised


def xs(query):
    return [p.x for p in query]


@pytest.mark.never_crash
def test_candidates_follow_the_pages_written(workspace):
    kovrel.open("p")
    kovrel.commit()
    before = kovrel.get_state_num("p", finalized=True)
    points = [m.Point(i, 0) for i in range(40)]
    kovrel.commit()
    made = kovrel.get_state_num("p", finalized=True)
    q = kovrel.find(m.Point)
    # The commit that made them wrote their pages: all are candidates, in
    # the query's (descending) order.
    assert xs(kovrel._select_mod_candidates(q, (made, made))) == xs(q)
    points[7].y = 1
    kovrel.commit()
    changed = kovrel.get_state_num("p", finalized=True)
    after = kovrel._select_mod_candidates(q, (changed, None))
    got = xs(after)
    # The changed object, and whatever shares its page, changed or not
    # (forty small objects share a page or two).
    assert 7 in got and got == sorted(got, reverse=True) and len(got) == len(after)
    assert len(got) > 1 and all(points[x].y == 0 for x in got if x != 7)
    # A range whose writes touched none of their pages (made before them).
    assert xs(kovrel._select_mod_candidates(q, (before, before))) == []
    # A narrower query stays narrow.
    assert xs(kovrel._select_mod_candidates(kovrel.find(m.Point3), (made, None))) == []
    del points


def test_argument_rules(workspace):
    kovrel.open("p")
    keep = m.Point(1, 2)
    kovrel.commit()
    q = kovrel.find(m.Point)
    last = kovrel.get_state_num("p", finalized=True)
    for scope in ([3, None], (3,), (3, 4, 5), ("3", None), (3, "4"), (-1, None), 3):
        assert raised(lambda: kovrel._select_mod_candidates(q, scope)) == (TypeError, "Invalid argument type"), scope
    assert raised(lambda: kovrel._select_mod_candidates([q], (1, None))) == (TypeError, "Invalid argument type")
    assert raised(lambda: kovrel._select_mod_candidates(q, (5, 3))) == (RuntimeError, "Invalid state range: 5 - 3")
    assert raised(lambda: kovrel._select_mod_candidates(q, (last + 5, None))) == (
        RuntimeError, f"Invalid state range: {last + 5} - {last}")
    narrowed = kovrel._select_mod_candidates(q, (1, None))
    assert raised(lambda: kovrel.serialize(narrowed)) == (RuntimeError, "Not implemented")
    del keep
