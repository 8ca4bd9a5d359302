# find and predicate from Python, and the query results they give: slices,
# positions, counts, truth, compare and signature, predicate refusals,
# closed prefixes and bad input. Tag terms need tags from Python; the C++
# suite of the tag index covers them with its own tagging.
import gc

import pytest
import kovrel

from helpers import memo

NOT_ACCESSIBLE = "ObjectIterator is no longer accessible (prefix or snapshot closed)"


def ten_items():
    @memo
    class Item:
        def __init__(self, n):
            self.n = n

    items = [Item(n) for n in range(10)]
    kovrel.commit()
    return Item, items


@pytest.mark.never_crash
def test_results_come_in_descending_order_and_slice_once(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    q = kovrel.find(Item)
    order = list(q)
    assert sorted(order, key=lambda x: x.n) == items and len(set(map(id, order))) == 10
    assert len(q) == 10 and bool(q)
    cases = [
        (slice(2, 5), [2, 3, 4]),
        (slice(None, None, 3), [0, 3, 6, 9]),
        (slice(12, None), []),
        (slice(3, 3), []),
        (slice(-2, None), [8, 9]),
        (slice(-10, None), list(range(10))),
        (slice(-20, None), list(range(10))),
        (slice(None, -1), list(range(9))),
        (slice(-3, -1), [7, 8]),
        (slice(4, 1), [1, 2, 3]),
        (slice(9, None, 2**32 - 1), [9]),
        (slice(2**70, None), []),
    ]
    for key, positions in cases:
        s = q[key]
        # A slice that comes to the default one is the result itself.
        assert (s is q) == (key.start in (-10, -20))
        assert list(s) == [order[i] for i in positions], key
        assert len(s) == len(positions) and bool(s) == bool(positions)
        assert s[:] is s
        if positions:
            assert s[0,] == (order[positions[0]],)
        if s is not q:
            with pytest.raises(RuntimeError) as info:
                s[1:]
            assert str(info.value) == "Cannot slice an already sliced iterable (Operation not supported)"
    for same in (q[:], q[0:], q[0::1], q[0:None:1]):
        assert same is q


@pytest.mark.never_crash
def test_positions_and_refused_subscripts(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    q = kovrel.find(Item)
    order = list(q)
    got = q[3, 0, 3]
    assert got == (order[3], order[0], order[3]) and got[0] is got[2]
    assert q[()] == () and q[1, 1] == (order[1], order[1]) and q[9,] == (order[9],)
    assert q[2:][0, 2] == (order[2], order[4])
    errors = [
        ((10,), IndexError, "Index 10 out of range"),
        ((-1,), IndexError, "Index -1 out of range"),
        ((2**64,), IndexError, "Index 18446744073709551616 out of range"),
        ((1, "x"), RuntimeError, "Expected integer indexes in the tuple"),
        ((1.0,), RuntimeError, "Expected integer indexes in the tuple"),
        (3, RuntimeError, "Invalid subscript type for ObjectIterable: int"),
        ("a", RuntimeError, "Invalid subscript type for ObjectIterable: str"),
        (None, RuntimeError, "Invalid subscript type for ObjectIterable: NoneType"),
        ([1], RuntimeError, "Invalid subscript type for ObjectIterable: list"),
        (slice(None, None, -1), RuntimeError, "Reversed order iteration over kvl query results is not supported"),
        (slice(None, None, 0), RuntimeError, "Invalid slice object"),
        (slice("a", None), RuntimeError, "Invalid slice object"),
        (slice(None, None, 2**32), RuntimeError, "Invalid slice object"),
        (slice(None, None, 2**70), RuntimeError, "Invalid slice object"),
    ]
    for key, error, text in errors:
        with pytest.raises(error) as info:
            q[key]
        assert str(info.value) == text, key
    assert list(q) == order


@pytest.mark.never_crash
def test_compare_signature_and_empty_results(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    q = kovrel.find(Item)
    empty = kovrel.find()
    assert q.compare(kovrel.find(Item)) == 0.0
    assert empty.compare(kovrel.find()) == 0.0
    assert q.compare(empty) == 1.0 and empty.compare(q) == 1.0
    for args, text in [((), "Expected exactly one argument"), ((q, q), "Expected exactly one argument"),
                       (([],), "Expected an ObjectIterable"), ((items[0],), "Expected an ObjectIterable")]:
        with pytest.raises(TypeError) as info:
            q.compare(*args)
        assert str(info.value) == text
    assert empty.signature() == "" and len(q.signature()) == 52
    assert q.signature() == q[2:].signature() == kovrel.find(Item).signature()
    assert len(empty) == 0 and not empty and list(empty) == [] and empty[()] == ()
    assert list(kovrel.find(items[4])) == [items[4]]
    assert list(kovrel.find(Item, items[4])) == [items[4]]
    assert list(kovrel.find(kovrel.find(Item), items[4])) == [items[4]]
    assert list(kovrel.find("no-such-tag")) == []

    @memo
    class Never:
        pass

    assert list(kovrel.find(Never)) == [] and not kovrel.find(Never)
    assert list(kovrel.find(Never, kovrel.find(Item))) == []
    it = iter(q)
    assert iter(it) is it and next(it) is list(q)[0]
    assert sum(1 for _ in it) == 9
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.never_crash
def test_predicates_refuse_use_as_results(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    p = kovrel.predicate(Item)
    for use, text in [(iter, "iterated"), (len, "counted"), (bool, "tested for truth"),
                      (lambda x: x[1:], "indexed or sliced"), (lambda x: x[0,], "indexed or sliced")]:
        with pytest.raises(PermissionError) as info:
            use(p)
        assert str(info.value) == f"predicate queries cannot be {text} directly"
    assert p.compare(kovrel.find(Item)) == 0.0 and len(p.signature()) == 52


@pytest.mark.never_crash
def test_prefix_argument_and_scopes(workspace):
    kovrel.open("q")
    kovrel.open("p")
    Item, items = ten_items()
    assert len(kovrel.find(Item, prefix=b"p")) == 10 and len(kovrel.find(Item, prefix="p")) == 10
    assert len(kovrel.find(Item, prefix="q")) == 0
    for bad, name in [(None, "NoneType"), (1, "int"), (["p"], "list")]:
        for function in ("find", "predicate"):
            with pytest.raises(TypeError) as info:
                getattr(kovrel, function)(Item, prefix=bad)
            assert str(info.value) == f"{function}() argument 'prefix' must be str or bytes, not {name}"
    with pytest.raises(RuntimeError) as info:
        kovrel.find(Item, prefix="absent")
    assert "absent" in str(info.value)

    @memo(prefix="q")
    class Other:
        pass

    other = Other()
    kovrel.commit()
    # A memo object decides the prefix; one of another prefix beside it is refused.
    assert list(kovrel.find(other)) == [other]
    assert list(kovrel.find(Other)) == []           # the current prefix p has no such class
    assert list(kovrel.find(Other, other)) == [other]
    for terms in ([items[0], other], [kovrel.find(Item), other], [[items[0], other]], [(other, items[1])]):
        with pytest.raises(RuntimeError) as info:
            kovrel.find(*terms)
        assert str(info.value) == "Inconsistent prefixes in find query"


@pytest.mark.never_crash
def test_unsupported_terms_are_refused(workspace):
    kovrel.open("p")
    Item, items = ten_items()

    class Plain:
        pass

    q = kovrel.find(Item)
    for term in (None, 1, 2.5, b"x", {}, {"a"}, Item, Plain, Plain(), object(), len, 10**30):
        for terms in ((q, term), (q, [term]), (q, (term,))):
            with pytest.raises(RuntimeError) as info:
                kovrel.find(*terms)
            assert str(info.value) == f"Unable to interpret object of type: {type(term).__name__} as a query"
    assert len(q) == 10


@pytest.mark.never_crash
def test_results_of_a_closed_prefix(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    q = kovrel.find(Item)
    it = iter(q)
    next(it)
    del items
    gc.collect()
    kovrel.close("p")
    for use in (list, len, bool, lambda x: x[0,], lambda x: x[1:], lambda x: next(it)):
        with pytest.raises(RuntimeError) as info:
            use(q)
        assert str(info.value) == NOT_ACCESSIBLE
    kovrel.open("p")
    with pytest.raises(RuntimeError) as info:
        len(q)
    assert str(info.value) == NOT_ACCESSIBLE      # a result keeps to the prefix it was made in


def test_payloadless_objects(workspace):
    for make, use, name in [(kovrel.types.ObjectIterable, len, "ObjectIterable"),
                            (kovrel.types.ObjectIterable, iter, "ObjectIterable"),
                            (kovrel.types.ObjectIterator, next, "ObjectIterator")]:
        with pytest.raises(RuntimeError) as info:
            use(make())
        assert str(info.value) == f"Instance of type: kvl::object_model::{name} is no longer accessible"


@pytest.mark.never_crash
def test_an_object_materialized_in_its_initialiser_is_found(workspace):
    kovrel.open("p")

    @memo(immutable=True)
    class Early:
        def __init__(self, n):
            self.n = n
            kovrel.materialized(self)

    kept = [Early(n) for n in range(3)]
    kovrel.commit()
    assert sorted(x.n for x in kovrel.find(Early)) == [0, 1, 2]
    assert list(kovrel.find(Early, kept[1])) == [kept[1]]


@pytest.mark.never_crash
def test_access_controlled_classes_need_a_data_filter(workspace):
    kovrel.open("p")

    @memo(access_control=True)
    class Guarded:
        pass

    kept = [Guarded(), Guarded()]
    kovrel.commit()
    with pytest.raises(PermissionError) as info:
        kovrel.find(Guarded)
    assert str(info.value) == "data filter must be initialized before querying an access-controlled type"
    p = kovrel.predicate(Guarded)          # a predicate never consults the data filter
    assert len(p.signature()) == 52 and len(kept) == 2


@pytest.mark.never_crash
def test_a_readers_iterator_goes_on_after_a_refresh(workspace, second):
    writer = second.start("""
        from memo_models import Point
        kovrel._init('.')
        kovrel.open('p', 'rw', autocommit=False)
        kept = [Point(x, 0) for x in range(200)]
        kovrel.commit()
        print(kovrel.get_state_num('p', True), flush=True)
        sys.stdin.readline()
        kept += [Point(1000 + x, 0) for x in range(300)]
        del kept[50:150]
        kovrel.commit()
        print(kovrel.get_state_num('p', True), flush=True)
        sys.stdin.readline()
        kovrel.close()
    """)
    try:
        from memo_models import Point

        state = int(writer.stdout.readline())
        kovrel.open("p", "r")
        assert kovrel.wait("p", state, 10000) is True
        kovrel.refresh("p")
        it = iter(kovrel.find(Point))
        first = [next(it).x for _ in range(100)]
        writer.stdin.write("\n")
        writer.stdin.flush()
        state = int(writer.stdout.readline())
        assert kovrel.wait("p", state, 10000) is True
        kovrel.refresh("p")
        rest = [p.x for p in it]
        seen = first + rest
        assert len(set(seen)) == len(seen)
        assert all(x < 200 or x >= 1000 for x in seen)
        assert len(first) == 100 and rest
        # The objects deleted meanwhile are not handed out after the refresh.
        assert not [x for x in rest if 50 <= x < 150], rest
    finally:
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.wait(30) == 0, writer.stderr.read()


@pytest.mark.never_crash
def test_deeply_nested_terms_are_refused(workspace):
    kovrel.open("p")
    Item, items = ten_items()
    for make in (list, tuple):
        term = "x"
        for _ in range(100000):
            term = make([term])
        with pytest.raises(RuntimeError) as info:
            kovrel.find(Item, term)
        assert "maximum recursion depth exceeded in a find query" in str(info.value)
    assert len(kovrel.find(Item, [[["x"]]])) == 0 and len(kovrel.find(Item, [[[items[0]]]])) == 1
