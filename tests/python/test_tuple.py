# The persistent Tuple from Python: a model test of tuples made from random
# iterables against the built-in tuple (reread after commits, reopens and in
# a second process), the edge cases with their exact texts, tuples stored as
# memo attributes, and the life cycle (read-only prefix, closed prefix, the
# types called directly).
#
# This system's own behaviour, which the model leaves out: a Tuple answers
# no slices (the interpreter's TypeError for a non-integer index), no + and
# no *, no ordering comparisons; a one-item Tuple reads "(1)"; index() of a
# missing value is RuntimeError "Item is not in a list "; a tuple item stored
# in a Tuple reads back as a Tuple.
import datetime
import decimal
import gc

import pytest

import kovrel
import memo_models as m
from helpers import model_run

INT64 = [0, 1, -1, 2**63 - 1, -(2**63), 255, 256, -(2**31), 2**31]
SCALARS = INT64 + [0.5, -0.0, float("inf"), "", "text", "ü" * 30, b"", b"\x00\xff", None, True, False,
                   datetime.date(2024, 2, 29), datetime.datetime(2020, 1, 2, 3, 4, 5), decimal.Decimal("1.25")]


def random_item(rng, depth=0):
    kind = rng.randrange(10)
    if kind == 0 and depth < 2:
        return tuple(random_item(rng, depth + 1) for _ in range(rng.randrange(4)))
    if kind == 1:
        # Equal values that are distinct objects.
        return int(str(rng.choice([2**40, 10**15, -(10**12)])))
    return rng.choice(SCALARS)


def random_source(rng, items):
    kind = rng.randrange(3)
    if kind == 0:
        return list(items)
    if kind == 1:
        return tuple(items)
    return (x for x in items)


def reopen(workspace, name, mode):
    kovrel.close()
    gc.collect()
    kovrel._init(str(workspace))
    kovrel.open(name, mode)


def tuple_text(value):
    """repr as a Tuple gives it: a one-item tuple without its comma."""
    if isinstance(value, tuple):
        return "(" + ", ".join(map(tuple_text, value)) + ")"
    return repr(value)


def check_reads(t, model):
    assert len(t) == len(model)
    assert list(t) == list(model)
    assert [t[i] for i in range(len(model))] == list(model)
    assert [t[-i] for i in range(1, len(model) + 1)] == [model[-i] for i in range(1, len(model) + 1)]
    assert t == model and not (t != model)
    assert t != model + (1,) and t != model[:-1] if model else t == ()
    assert t != list(model)
    for x in set(map(repr, model)):
        value = next(v for v in model if repr(v) == x)
        assert t.count(value) == model.count(value)
        assert t.index(value) == model.index(value)
    assert t.count("absent") == 0
    assert repr(t) == tuple_text(model) and str(t) == tuple_text(model)
    for bad in (len(model), -len(model) - 1):
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            t[bad]


@pytest.mark.never_crash
def test_random_tuples_read_as_the_built_in_tuple(workspace, second):
    rng, rounds = model_run(60)
    kovrel.open("shared", "rw")
    root = m.Root()
    root.point = m.Point(3, 4)
    POINT = object()
    sources = []

    def model_of(items):
        return tuple(root.point if x is POINT else x for x in items)

    for step in range(rounds):
        items = [random_item(rng) for _ in range(rng.choice([0, 1, 2, 5, 40]))]
        if rng.random() < 0.2:
            items.insert(rng.randrange(len(items) + 1), POINT)
        model = model_of(items)
        t = kovrel.tuple(random_source(rng, model))
        assert type(t) is kovrel.types.Tuple
        check_reads(t, model)
        setattr(root, f"t{step}", t)
        sources.append(items)
        if rng.random() < 0.2:
            kovrel.commit()
            reopen(workspace, "shared", "rw")
            root = m.Root()
            for i, items in enumerate(sources):
                check_reads(getattr(root, f"t{i}"), model_of(items))
    models = [model_of(items) for items in sources]
    kovrel.commit()
    kovrel.close()
    script = """
        import kovrel, sys
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()

        def text(x):
            if isinstance(x, m.Point):
                return f"('P', {x.x}, {x.y})"
            return repr(x) if type(x).__name__ != "Tuple" else "(" + ", ".join(map(text, x)) + ")"

        def show():
            for i in range(int(sys.argv[1])):
                t = getattr(root, f"t{i}")
                print(type(t).__name__, len(t), text(t))

        show()
        del root
        kovrel.close()
    """
    result = second.run(script, args=[str(len(models))])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(models)
    for line, model in zip(lines, models):
        plain = tuple(x if not isinstance(x, m.Point) else ("P", 3, 4) for x in model)
        assert line == f"Tuple {len(model)} {tuple_text(plain)}"


def test_making_forms_and_their_texts(workspace):
    kovrel.open("p", "rw")
    assert kovrel.tuple() == () and len(kovrel.tuple()) == 0
    assert kovrel.tuple([1, 2, 3]) == (1, 2, 3)
    assert kovrel.tuple(x * 2 for x in range(3)) == (0, 2, 4)
    assert kovrel.tuple("ab") == ("a", "b")
    assert kovrel.tuple({7: "x"}) == (7,)
    with pytest.raises(TypeError, match="^'int' object is not iterable$"):
        kovrel.tuple(5)
    with pytest.raises(TypeError, match="^tuple\\(\\) expected at most 1 argument$"):
        kovrel.tuple([1], [2])
    t = kovrel.tuple([1, "a"])
    assert repr(t) == "(1, 'a')" and str(t) == "(1, 'a')"
    assert repr(kovrel.tuple([1])) == "(1)" and repr(kovrel.tuple()) == "()"
    assert t[-1] == "a"
    with pytest.raises(IndexError, match="^tuple index out of range$"):
        t[len(t)]
    with pytest.raises(TypeError):
        t[0:1]
    with pytest.raises((IndexError, OverflowError)):
        t[2**70]
    with pytest.raises(TypeError):
        t["0"]
    with pytest.raises(RuntimeError, match="^Item is not in a list $"):
        t.index("b")
    for name in ("count", "index"):
        for args in ((), (1, 2)):
            with pytest.raises(TypeError, match=f"^{name}\\(\\) takes one argument.$"):
                getattr(t, name)(*args)
    # Ordering, + and * are not a Tuple's.
    for op in (lambda: t < (1, "b"), lambda: t + (1,), lambda: t * 2, lambda: hash(t)):
        with pytest.raises(TypeError):
            op()
    assert (t == [1, "a"], t != [1, "a"], t == 5, t == "x") == (False, True, False, False)
    assert kovrel.tuple([1, 2]) == kovrel.tuple([1, 2]) and kovrel.tuple([1, 2]) != kovrel.tuple([2, 1])
    a, b = m.Point(1, 1), m.Point(2, 2)
    mt = kovrel.tuple([a, b])
    assert (mt.index(b), mt.count(a), mt[0] is a) == (1, 1, True)
    # Equality with a tuple whose item comparison fails passes the error on.

    class Bad:
        def __ne__(self, other):
            raise ZeroDivisionError("no")

    with pytest.raises(ZeroDivisionError):
        kovrel.tuple([1]) == (Bad(),)


def test_iterators_end_and_keep_their_tuple(workspace):
    kovrel.open("p", "rw")
    t = kovrel.tuple(range(5))
    it = iter(t)
    assert iter(it) is it
    del t
    gc.collect()
    assert list(it) == [0, 1, 2, 3, 4]
    with pytest.raises(StopIteration):
        next(it)
    t = kovrel.tuple([1, 2])
    a, b = iter(t), iter(t)
    assert (next(a), next(a), next(b)) == (1, 2, 1)


class LyingLength:
    """Iterates `items` but says its length is `length`."""

    def __init__(self, items, length):
        self.items, self.length = items, length

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return self.length


def failing_generator(items):
    yield from items
    raise ZeroDivisionError("stop")


@pytest.mark.never_crash
def test_failed_making_leaves_no_tuple_behind(workspace):
    kovrel.open("p", "rw")
    cases = [
        (lambda p: LyingLength([p, p], 3), RuntimeError, "^tuple\\(\\) argument yielded 2 items, its length is 3$"),
        (lambda p: LyingLength([p, p, p], 2), RuntimeError, "^Index out of range: 2$"),
        (lambda p: failing_generator([p]), ZeroDivisionError, "^stop$"),
        (lambda p: LyingLength(failing_generator([p]), 2), ZeroDivisionError, "^stop$"),
        (lambda p: [p, object()], RuntimeError, "^Type unsupported by kovrel: object$"),
        (lambda p: (x for x in [p, object()]), RuntimeError, "^Type unsupported by kovrel: object$"),
    ]
    # A weak reference to each point tells whether anything persisted still
    # holds it after its last Python holder goes.
    holder = m.Bag(0)
    for make, error, text in cases:
        point = m.Point(5, 6)
        holder.ref = kovrel.weak_proxy(point)
        with pytest.raises(error, match=text):
            kovrel.tuple(make(point))
        del point
        gc.collect()
        kovrel.commit()
        assert kovrel.expired(holder.ref), text
    kept = m.Point(1, 2)
    t = kovrel.tuple([kept])
    holder.ref = kovrel.weak_proxy(kept)
    del kept
    gc.collect()
    kovrel.commit()
    assert not kovrel.expired(holder.ref) and t[0].x == 1


def test_a_python_tuple_stored_as_an_attribute_reads_back_as_a_tuple(workspace, second):
    kovrel.open("shared", "rw")
    root = m.Root()
    root.plain = (1, "two", (3, (4,)), None)
    root.made = kovrel.tuple([b"x", 2.5])
    read = root.plain
    assert type(read) is kovrel.types.Tuple and read == (1, "two", (3, (4,)), None)
    assert type(read[2]) is kovrel.types.Tuple and read[2][1] == (4,)
    assert root.plain is read
    kovrel.commit()
    kovrel.close()
    result = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        print(type(root.plain).__name__, root.plain == (1, "two", (3, (4,)), None), root.made == (b"x", 2.5))
        kovrel.close()
    """)
    assert (result.returncode, result.stdout) == (0, "Tuple True True\n"), result.stderr


@pytest.mark.never_crash
def test_life_cycle_read_only_closed_and_called_directly(workspace):
    kovrel.open("p", "rw")
    m.Root().t = kovrel.tuple([1, 2])
    m.Root().long = kovrel.tuple(range(50))
    kovrel.commit()
    reopen(workspace, "p", "r")
    t = m.Root().t
    assert t == (1, 2)
    with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: p$"):
        kovrel.tuple([1])
    with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: p$"):
        kovrel.tuple()
    it = iter(t)
    # An iterator well into a tuple holds items read ahead: none of them is
    # handed out once the prefix is closed.
    ahead = iter(m.Root().long)
    assert [next(ahead) for _ in range(5)] == [0, 1, 2, 3, 4]
    kovrel.close()
    closed = [lambda: len(t), lambda: t[0], lambda: list(t), lambda: next(it), lambda: repr(t), lambda: t == (1, 2),
              lambda: t.count(1), lambda: t.index(1), lambda: iter(t), lambda: next(ahead)]
    for op in closed:
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            op()
    empty = kovrel.types.Tuple()
    for op in (lambda: len(empty), lambda: empty[0], lambda: repr(empty), lambda: empty == (), lambda: iter(empty),
               lambda: empty.count(1)):
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            op()
    empty_iterator = getattr(kovrel.types, "kovrel.TupleIterator")()
    with pytest.raises(RuntimeError, match="is no longer accessible$"):
        next(empty_iterator)
    del empty, empty_iterator
    gc.collect()
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.tuple([1])
