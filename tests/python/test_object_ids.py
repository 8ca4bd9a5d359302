# Object ids as Python values (pickling, order, refused comparisons and
# hashing, bad constructor arguments) and weak references: weak_proxy,
# expired, and what a weak reference to a deleted object reads back as.
import gc
import pickle

import pytest

import kovrel
from helpers import memo

ObjectId = kovrel.ObjectId
U64 = 2**64 - 1


@pytest.mark.never_crash
def test_object_ids_pickle_order_and_text(no_workspace):
    assert ObjectId is getattr(kovrel.types, "kovrel.ObjectId")
    # Fields compared as unsigned numbers: the UUID first, then the address,
    # then the storage class, whatever the later fields say.
    ids = [ObjectId(U64, 1, 1), ObjectId(2, U64, 255), ObjectId(2, 3, 9), ObjectId(2, 3, 1), ObjectId(1, U64, 255)]
    assert [(i.__reduce__()[1]) for i in sorted(ids)] == [(1, U64, 255), (2, 3, 1), (2, 3, 9), (2, U64, 255), (U64, 1, 1)]
    for oid in ids:
        back = pickle.loads(pickle.dumps(oid))
        assert type(back) is ObjectId and back == oid and not (back != oid) and back is not oid
        assert repr(back) == str(back) == repr(oid)
    assert ObjectId(2, 3, 1) != ObjectId(2, 3, 9) and ObjectId(2, 3, 1) <= ObjectId(2, 3, 1) < ObjectId(2, 3, 9)
    # The text: base32 of the 8 UUID bytes, little-endian, then the packed
    # address and storage class; distinct ids give distinct texts.
    assert repr(ObjectId(1, 2, 3)) == "AEAAAAAAAAAAAAQD"
    assert len({repr(i) for i in ids}) == len(ids)


@pytest.mark.never_crash
def test_object_ids_refuse_other_operands_and_hashing(no_workspace):
    oid = ObjectId(1, 2, 3)
    for other in (5, None, "AEAAAAAAAAAAAAQD", (1, 2, 3)):
        for compare in (lambda: oid == other, lambda: other == oid, lambda: oid != other, lambda: oid < other):
            with pytest.raises(TypeError, match="^Invalid object type$"):
                compare()
    for use in (lambda: hash(oid), lambda: {oid}, lambda: {oid: 1}):
        with pytest.raises(TypeError, match="unhashable"):
            use()


@pytest.mark.never_crash
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, 2), {}),
    ((1, 2, 3, 4), {}),
    (("1", 2, 3), {}),
    ((1, 2.0, 3), {}),
    ((1, 2, None), {}),
    ((-1, 2, 3), {}),
    ((2**64, 2, 3), {}),
    ((1, 2**64, 3), {}),
    ((1, 2, 256), {}),
    ((1, 2, -1), {}),
    ((1, 2), {"storage_class": 3}),
    ((1, 2, 3), {"x": 1}),
])
def test_object_id_arguments_out_of_range_or_of_wrong_kinds(no_workspace, args, kwargs):
    with pytest.raises(TypeError, match="^ObjectId takes three ints"):
        ObjectId(*args, **kwargs)
    # Nothing is left pending behind the refusal.
    assert ObjectId(0, U64, 255).__reduce__()[1] == (0, U64, 255)


@pytest.mark.never_crash
def test_weak_proxy_and_expired_arguments(workspace):
    kovrel.open("p")

    @memo
    class Target:
        def __init__(self):
            self.v = 1

    t = Target()
    proxy = kovrel.weak_proxy(t)
    assert type(proxy) is kovrel.types.WeakProxy
    assert not kovrel.expired(proxy) and not kovrel.expired(t) and not kovrel.expired(None)
    for call in (lambda: kovrel.weak_proxy(), lambda: kovrel.weak_proxy(t, t)):
        with pytest.raises(TypeError, match="^weakProxy requires exactly 1 argument$"):
            call()
    for call in (lambda: kovrel.expired(), lambda: kovrel.expired(t, t)):
        with pytest.raises(TypeError):
            call()
    # An empty proxy made from the type holds nothing and goes away cleanly.
    assert not kovrel.expired(kovrel.types.WeakProxy())
    # A proxy of nothing or of a plain value is not stored; the old value stays.
    for bad in (kovrel.types.WeakProxy(), kovrel.weak_proxy(5), kovrel.weak_proxy("s")):
        with pytest.raises(AttributeError, match="^Expected a memo object$"):
            t.v = bad
        assert t.v == 1
    del proxy
    kovrel.commit()


@pytest.mark.never_crash
def test_weak_reference_to_a_deleted_committed_object_reads_as_expired(workspace):
    kovrel.open("p")

    @memo
    class Holder:
        def __init__(self, ref):
            self.ref = ref
            self.keep = "kept"

    @memo
    class Target:
        def __init__(self, v):
            self.v = v

    live, doomed = Target(1), Target(2)
    strong = Holder(kovrel.weak_proxy(live))
    weak = Holder(kovrel.weak_proxy(doomed))
    # A weak reference reads back as the object itself while it exists.
    assert weak.ref is doomed and strong.ref is live
    del doomed
    gc.collect()
    kovrel.commit()
    gone = weak.ref
    assert kovrel.expired(gone) and type(gone).__name__ == "MemoExpiredRef"
    assert not hasattr(kovrel.types, "MemoExpiredRef")
    for touch in (lambda: gone.v, lambda: setattr(gone, "v", 3), lambda: delattr(gone, "v"),
                  lambda: gone.__dict__):
        with pytest.raises(kovrel.ReferenceError, match="^Memo instance expired$"):
            touch()
    # The holder and the live target are unharmed.
    assert weak.keep == "kept" and strong.ref is live and live.v == 1 and not kovrel.expired(strong.ref)
    kovrel.commit()


def test_weak_references_read_back_in_a_second_process(workspace, second):
    import memo_models as m

    kovrel.open("shared")
    root = m.Root("weak")
    kept, dropped = m.Point(1, 2), m.Point(3, 4)
    root.kept, root.dropped, root.strong = kovrel.weak_proxy(kept), kovrel.weak_proxy(dropped), kept
    del dropped
    gc.collect()
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        print(kovrel.expired(root.kept), root.kept is root.strong, root.kept.norm1(), kovrel.expired(root.dropped))
        try:
            root.dropped.x
        except kovrel.ReferenceError as e:
            print(e)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.splitlines() == ["False True 3 True", "Memo instance expired"]
