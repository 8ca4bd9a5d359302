# kovrel weak sets from Python: a random model against weakref.WeakSet
# over memo objects dropped and committed between steps, the texts of the
# refusals, weak proxies standing for their targets, expired members (not
# counted, not copied, still stored), iterators and the life cycle.
#
# Memo objects take no Python weak references, so the model's WeakSet holds
# a stand-in per memo object that lives exactly as long as the program
# holds the memo object; a memo object that nothing holds is gone at the
# next commit.
import gc
import os
import weakref

import pytest

import kovrel
import memo_models as m
from helpers import memo, model_run, raised

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
STEPS = 60 if SANITIZED else 200


class StandIn:
    def __init__(self, serial):
        self.serial = serial


def check(w, model, held, step):
    """The same live members, and membership of a few held objects (a
    function of its own: no name of the caller keeps an object alive)."""
    assert len(w) == len(model), step
    assert sorted(p.x for p in w) == sorted(s.serial for s in model), step
    for serial, (obj, stand_in) in list(held.items())[:5]:
        assert (obj in w) == (stand_in in model), (step, serial)


@pytest.mark.never_crash
def test_weak_set_against_weakref_weak_set(workspace):
    rng, rounds = model_run(2)
    for _ in range(rounds):
        kovrel.open("model")
        root = m.Root()
        root.w = kovrel.weak_set()
        w, model = root.w, weakref.WeakSet()
        held = {}  # serial -> (memo object, stand-in)
        serial = 0
        reopen_at = rng.randrange(5, 30)
        for step in range(STEPS):
            op = rng.randrange(100)
            if op < 30 or not held:
                serial += 1
                held[serial] = (m.Point(serial, 0), StandIn(serial))
            key = rng.choice(list(held))
            obj, stand_in = held[key]
            if op < 30:
                pass
            elif op < 55:
                how = rng.random()
                w.add(kovrel.weak_proxy(obj) if how < 0.3 else obj)
                model.add(stand_in)
            elif op < 65:
                got = raised(lambda: w.remove(obj))
                want = raised(lambda: model.remove(stand_in))
                assert (got[0], want[0]) in {("ok", "ok"), (KeyError, KeyError)}, step
            elif op < 72:
                w.discard(obj)
                model.discard(stand_in)
            elif op < 90:
                # The program lets go of an object; it is gone once committed.
                del held[key]
                obj = stand_in = None
                gc.collect()
                kovrel.commit()
            elif op < 92:
                w.clear()
                model.clear()
            else:
                copy = w.copy()
                assert sorted(p.x for p in copy) == sorted(s.serial for s in model), step
                del copy
            del obj, stand_in
            check(w, model, held, step)
            if step == reopen_at:
                reopen_at += rng.randrange(5, 30)
                # The objects the program still holds are kept by a stored
                # list through the reopen.
                root.keep = kovrel.list(o for o, _ in held.values())
                kovrel.commit()
                stand_ins = {k: s for k, (_, s) in held.items()}
                del w, root
                held.clear()
                kovrel.close()
                kovrel._init(str(workspace))
                kovrel.open("model")
                root = m.Root()
                w = root.w
                held = {o.x: (o, stand_ins[o.x]) for o in root.keep}
                del root.keep, stand_ins
                assert sorted(p.x for p in w) == sorted(s.serial for s in model), step
        del w, root, held
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.drop("model")


@pytest.mark.never_crash
def test_refusals_members_and_texts(workspace):
    kovrel.open("p")

    @memo(immutable=True)
    class Frozen:
        def __init__(self, v):
            self.v = v

    a, b = m.Point(1), m.Point(2)
    w = kovrel.weak_set()
    not_memo = (RuntimeError, "weak_set only accepts memo object instances")
    for call, expected in [
        (lambda: w.add(5), not_memo),
        (lambda: w.add("a"), not_memo),
        (lambda: w.add([1]), not_memo),
        (lambda: w.add(m.Point), not_memo),
        (lambda: w.add(kovrel.materialized(Frozen(1))), (RuntimeError, "Expected a memo object")),
        (lambda: w.add(), (TypeError, "add() takes exactly one argument")),
        (lambda: w.remove(), (TypeError, "remove() takes exactly one argument")),
        (lambda: w.discard(), (TypeError, "discard() takes exactly one argument")),
        (lambda: w.remove(a), (KeyError, "'Element not found'")),
        (lambda: w.discard(a), ("ok", None)),
        (lambda: kovrel.weak_set([a, 5]), not_memo),
        (lambda: kovrel.weak_set(5), (TypeError, "'int' object is not iterable")),
        (lambda: kovrel.weak_set([a], [b]), (TypeError, "weak_set expected at most 1 argument, got 2")),
    ]:
        assert raised(call) == expected
    assert len(w) == 0 and repr(w) == str(w) == "weak_set({})"
    assert 5 not in w and "a" not in w and [1] not in w
    w.add(a)
    w.add(a)
    assert len(w) == 1 and a in w and b not in w
    # Equal only to itself, hashed by identity.
    other = kovrel.weak_set([a])
    assert w == w and w != other and hash(w) == hash(w)
    both = kovrel.weak_set([a, b])
    assert sorted(p.x for p in both) == [1, 2] and repr(both).startswith("weak_set({<memo_models.Point object")


@pytest.mark.never_crash
def test_weak_proxies_stand_for_their_targets(workspace):
    kovrel.open("p")
    root = m.Root()
    o = m.Point(7)
    root.keep = o
    root.w = kovrel.weak_set()
    w = root.w
    w.add(kovrel.weak_proxy(o))
    assert o in w and kovrel.weak_proxy(o) in w and len(w) == 1
    w.add(o)
    assert len(w) == 1 and list(w)[0] is o
    kovrel.commit()
    del w, o, root
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    root = m.Root()
    assert root.keep in root.w and len(root.w) == 1
    root.w.remove(kovrel.weak_proxy(root.keep))
    assert len(root.w) == 0


@pytest.mark.never_crash
def test_expired_members_are_skipped_but_stay_stored(workspace):
    kovrel.open("p")
    root = m.Root()
    kept = m.Point(1)
    gone = m.Point(2)
    root.w = kovrel.weak_set([kept, gone])
    w = root.w
    it = iter(w)
    del gone
    gc.collect()
    kovrel.commit()
    assert len(w) == 1 and [p.x for p in w] == [1] and repr(w) == f"weak_set({{{kept!r}}})"
    assert [p.x for p in it] == [1]
    copy = w.copy()
    assert len(copy) == 1
    # Still stored: a weak set that nothing stored refers to moves to
    # another prefix only when it holds nothing, expired members included.
    lone_member = m.Point(4)
    lone = kovrel.weak_set([lone_member])
    empty = kovrel.weak_set()
    del lone_member
    gc.collect()
    kovrel.commit()
    assert len(lone) == 0 and repr(lone) == "weak_set({})"
    kovrel.open("other")
    holder = m.Point(3)
    holder.empty = empty
    with pytest.raises((AttributeError, RuntimeError), match="WeakSet with items cannot be moved to another fixture"):
        holder.w = lone
    w.clear()
    assert len(w) == 0 and list(w) == []


@pytest.mark.never_crash
def test_iterators_see_each_member_once_while_members_go(workspace):
    kovrel.open("p")
    points = [m.Point(i) for i in range(40)]
    w = kovrel.weak_set(points)
    seen = []
    for p in w:
        seen.append(p.x)
        w.remove(p)
    assert sorted(seen) == list(range(40)) and len(w) == 0
    assert raised(lambda: next(kovrel.types.__dict__["kovrel.WeakSetObjectIterator"]())) == (
        RuntimeError, "Instance of type: kvl::object_model::WeakSetIterator is no longer accessible")


def test_read_only_and_closed_prefixes(workspace):
    kovrel.open("ro")
    root = m.Root()
    root.keep = m.Point(1)
    root.w = kovrel.weak_set([root.keep])
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("ro", "r")
    root = m.Root()
    w, keep = root.w, root.keep
    refused = (RuntimeError, "Cannot modify read-only prefix: ro")
    for call in (lambda: w.add(keep), lambda: w.remove(keep), lambda: w.discard(keep), w.clear, w.copy,
                 kovrel.weak_set):
        assert raised(call) == refused
    assert len(w) == 1 and keep in w and list(w) == [keep]
    it = iter(w)
    kovrel.close()
    gone = (RuntimeError, "Object instance inaccessible")
    for call in (lambda: len(w), lambda: keep in w, lambda: w.add(keep), w.clear, w.copy, lambda: repr(w),
                 lambda: iter(w), lambda: next(it)):
        assert raised(call) == gone
