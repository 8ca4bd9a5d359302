# Sets and weak sets inside sections: a read-only section refuses every
# change (reads, `in` and subset tests still answer), and a cancelled atomic
# section takes back what was added and removed, which a reopen confirms.
import pytest

import kovrel
import memo_models as m
from helpers import model_run, raised, reopen

FORBIDS = (RuntimeError, "kovrel read_only context forbids mutation")


def mutations(s, w, kept):
    """Every way to change a Set or WeakSet, and the makers."""
    def in_place(op, other):
        def call():
            target = s
            target = op(target, other)
        return call

    return {
        "add": lambda: s.add(9), "remove": lambda: s.remove(1), "discard": lambda: s.discard(1), "pop": s.pop,
        "clear": s.clear, "update": lambda: s.update([9]), "|=": in_place(lambda a, b: a.__ior__(b), {9}),
        "-=": in_place(lambda a, b: a.__isub__(b), {1}), "&=": in_place(lambda a, b: a.__iand__(b), {1}),
        "^=": in_place(lambda a, b: a.__ixor__(b), {1}), "kvl.set": lambda: kovrel.set([1]),
        "kvl.weak_set": kovrel.weak_set, "weak add": lambda: w.add(m.Point(5)), "weak remove": lambda: w.remove(kept),
        "weak discard": lambda: w.discard(kept),
    }


@pytest.mark.never_crash
def test_read_only_section_refuses_changes_but_answers_reads(workspace):
    kovrel.open("p")
    kept = m.Point(1)
    root = m.Root()
    root.s = {1, 2, "three"}
    root.w = kovrel.weak_set([kept])
    root.kept = kept
    kovrel.commit()
    s, w = root.s, root.w
    section = kovrel.begin_read_only()
    try:
        for name, call in mutations(s, w, kept).items():
            assert raised(call) == FORBIDS, name
        assert 1 in s and s.issubset({1, 2, "three", 4}) and s.issuperset({2}) and len(s) == 3
        assert s == {1, 2, "three"} and s.isdisjoint({7}) and kept in w and len(w) == 1
    finally:
        section.close()
    assert s == {1, 2, "three"} and len(w) == 1


@pytest.mark.never_crash
@pytest.mark.parametrize("end", ["cancel", "close"])
def test_atomic_section_changes_go_with_a_cancel_and_stay_with_a_close(workspace, end):
    kovrel.open("p")
    a, b = m.Point(1), m.Point(2)
    root = m.Root()
    root.s = {1, 2, 3}
    root.w = kovrel.weak_set([a])
    root.a, root.b = a, b
    kovrel.commit()
    s, w = root.s, root.w
    atomic = kovrel.begin_atomic()
    s.add("new")
    s.remove(1)
    s |= {4, 5}
    s -= {2}
    w.add(b)
    w.remove(a)
    getattr(atomic, end)()
    expected = ({1, 2, 3}, {1}) if end == "cancel" else ({3, 4, 5, "new"}, {2})
    assert s == expected[0] and {p.x for p in w} == expected[1]
    kovrel.commit()
    del s, w, root, a, b
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    root = m.Root()
    assert root.s == expected[0] and {p.x for p in root.w} == expected[1]


@pytest.mark.never_crash
def test_a_large_set_matches_a_model_across_kept_and_cancelled_sections_commits_and_reopens(workspace):
    # Thousands of members: adds find their place through what the set's
    # index keeps in memory of its nodes, which sections taken back,
    # commits and reopens must leave exactly as the stored index is.
    rng, _ = model_run(1)
    kovrel.open("p")
    root = m.Root()
    model = set(rng.sample(range(10**6), 6000))
    root.s = model
    kovrel.commit()
    s = root.s

    def change(target, adds, discards):
        for _ in range(adds):
            value = rng.randrange(10**6)
            s.add(value)
            target.add(value)
        for value in rng.sample(sorted(target), min(discards, len(target))):
            s.discard(value)
            target.discard(value)

    for step in range(40):
        op = rng.randrange(5)
        if op == 0:
            change(model, 400, 150)
        elif op in (1, 2):
            atomic = kovrel.begin_atomic()
            inside = set(model)
            change(inside, 300, 200)
            if op == 1:
                atomic.cancel()
            else:
                atomic.close()
                model = inside
        elif op == 3:
            kovrel.commit()
        else:
            kovrel.commit()
            del s, root
            reopen(workspace, "p")
            root = m.Root()
            s = root.s
        assert len(s) == len(model), step
        probes = rng.sample(range(10**6), 200) + rng.sample(sorted(model), 200)
        assert [p in s for p in probes] == [p in model for p in probes], step
    assert set(s) == model
