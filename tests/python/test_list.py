# kovrel lists from Python: subscripts, methods and operators with their
# exact texts, iterators over a changing list, the life cycle (read-only and
# closed prefixes, the types called directly), bad input, and lists stored
# as members read back in a second process.
import datetime
import os

import pytest

import kovrel
from helpers import memo, raised

MAX_U64 = 2**64 - 1
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.never_crash
def test_subscripts(p):
    l = kovrel.list(["a", 1, 2.5])
    cases = [
        (-1, ("ok", 2.5)),
        (True, ("ok", 1)),
        (-3, ("ok", "a")),
        (-4, (IndexError, f"Index out of range: {MAX_U64}")),
        (3, (IndexError, "Index out of range: 3")),
        (-(2**31), (IndexError, f"Index out of range: {2**64 - 2**31 + 3}")),
        (2**31, (OverflowError, "Python int too large to convert to C int")),
        (2**40, (OverflowError, "Python int too large to convert to C int")),
        (-(2**40), (OverflowError, "Python int too large to convert to C int")),
        (1.5, (RuntimeError, "Invalid index type: float")),
        ("0", (RuntimeError, "Invalid index type: str")),
        (None, (RuntimeError, "Invalid index type: NoneType")),
        ((0, -1), ("ok", ["a", 2.5])),
        ((2, 2, 0), ("ok", [2.5, 2.5, "a"])),
        ((), ("ok", [])),
        ((0, 3), (IndexError, "list index out of range")),
        ((0, -4), (IndexError, "list index out of range")),
        ((0, 2**70), (IndexError, "list index out of range")),
        ((0, "a"), (RuntimeError, "Expected integer indexes in the tuple")),
        ((0, 1.0), (RuntimeError, "Expected integer indexes in the tuple")),
        (slice(None, None, -1), ("ok", [2.5, 1, "a"])),
        (slice(5, None), ("ok", [])),
        (slice(-2, None), ("ok", [1, 2.5])),
        (slice(0, 3, 2), ("ok", ["a", 2.5])),
        (slice(0, 3, 0), (ValueError, "slice step cannot be zero")),
    ]
    for key, expected in cases:
        got = raised(lambda: l[key])
        assert got == expected, key
        if got[0] == "ok" and isinstance(key, (tuple, slice)):
            # Tuples of positions and slices give built-in lists.
            assert type(got[1]) is list, key
    # The sequence protocol (reversed) reads items too.
    assert list(reversed(l)) == [2.5, 1, "a"]


def test_method_and_maker_arity(p):
    l = kovrel.list([1])
    cases = [
        (lambda: l.append(), "append() takes exactly one argument"),
        (lambda: l.append(1, 2), "append() takes exactly one argument"),
        (lambda: l.extend(), "extend() takes one argument."),
        (lambda: l.pop(0, 1), "pop() takes zero or one argument."),
        (lambda: l.remove(), "remove() takes one argument."),
        (lambda: l.count(1, 2), "count() takes one argument."),
        (lambda: l.index(), "index() takes one argument."),
        (lambda: l.index(1, 0), "index() takes one argument."),
        (lambda: kovrel.list(1, 2), "list() takes exactly one or zero argument"),
        (lambda: kovrel.list(5), "extend() argument must be iterable."),
        (lambda: l.extend(5), "extend() argument must be iterable."),
        (lambda: l + 5, "extend() argument must be iterable."),
        (lambda: l * 1.5, "'float' object cannot be interpreted as an integer"),
        (lambda: l.pop("0"), "'str' object cannot be interpreted as an integer"),
    ]
    for call, text in cases:
        assert raised(call) == (TypeError, text)
    assert l == [1]


def test_operators(p):
    l = kovrel.list([1, 2])
    assert type(l + "ab") is kovrel.types.List and l + "ab" == [1, 2, "a", "b"]
    assert l + {"k": 1} == [1, 2, "k"]
    assert l + l == [1, 2, 1, 2] and l == [1, 2]
    repeated = l * 3
    assert type(repeated) is kovrel.types.List and repeated == [1, 2] * 3
    # No repetition gives an empty list, as Python's own.
    for n in (0, -1, -3, -(2**31)):
        empty = l * n
        assert type(empty) is kovrel.types.List and empty == [] and len(empty) == 0, n
    assert l * 1 == l and l * 1 is not l
    with pytest.raises(OverflowError):
        l * 2**31
    # More items than 32-bit positions reach: refused at once, nothing made.
    with pytest.raises(MemoryError):
        l * 2**30
    assert kovrel.list() * (2**31 - 1) == [] and l * 1 == [1, 2]
    for call in (lambda: 3 * l, lambda: [1] + l, lambda: (1,) + l, lambda: l < [1], lambda: l >= l):
        assert raised(call)[0] is TypeError
    # Equality with built-in lists and with Lists, by Python ==.
    equal = [([1, 2], True), ([1, 3], False), ([1], False), ([1, 2, 3], False), ([1.0, 2.0], True),
             ((1, 2), False), ("12", False), (None, False), (kovrel.list([1, 2]), True),
             (kovrel.list([1]), False), (kovrel.list([2, 1]), False)]
    for other, same in equal:
        assert (l == other) is same and (l != other) is (not same), other
    assert kovrel.list() == [] and kovrel.list() == kovrel.list()
    with pytest.raises(TypeError, match="unhashable type: 'List'"):
        hash(l)
    # Texts equal the built-in list's.
    for items in ([], ["a", 1], [None, True, -0.0, b"\x00", "q'\"", [1, [2]], datetime.date(2024, 2, 29)]):
        made = kovrel.list(items)
        assert repr(made) == str(made) == repr(items)


@pytest.mark.never_crash
def test_repr_of_deeply_nested_lists(p):
    depth = 3_000 if SANITIZED else 30_000
    inner = kovrel.list(["leaf"])
    nested = inner
    for _ in range(depth):
        nested = kovrel.list([nested, 1])
    text = repr(nested)
    assert text == "[" * depth + "['leaf']" + ", 1]" * depth
    # A list holding itself shows as Python's does.
    inner.append(inner)
    assert repr(inner) == "['leaf', [...]]"
    inner.pop()


def test_changes_and_pop_counting_from_the_end(p):
    l = kovrel.list(range(5))
    l[0] = "zero"
    l[-1] = "four"
    del l[1]
    assert l == ["zero", 2, 3, "four"]
    assert l.pop() == "four"
    assert l.pop(-1) == 3
    assert l.pop(-2) == "zero"
    assert l == [2]
    for call, expected in [
        (lambda: l.pop(-2), (IndexError, f"Index out of range: {MAX_U64}")),
        (lambda: l.pop(1), (IndexError, "Index out of range: 1")),
        (lambda: l.pop(2**31), (OverflowError, "Python int too large to convert to C int")),
        (lambda: l.__setitem__(1, 0), (IndexError, "Index out of range: 1")),
        (lambda: l.__setitem__(-2, 0), (IndexError, f"Index out of range: {MAX_U64}")),
        (lambda: l.__delitem__(5), (IndexError, "Index out of range: 5")),
    ]:
        assert raised(call) == expected

    def assign_slice():
        l[0:1] = []

    def delete_slice():
        del l[0:1]

    for call in (assign_slice, delete_slice):
        assert raised(call) == (TypeError, "sequence index must be integer, not 'slice'")
    assert l == [2]
    l.clear()
    for call in (l.pop, lambda: l.pop(-1), lambda: l.pop(0)):
        assert raised(call)[0] is IndexError
    assert raised(l.pop) == (IndexError, f"Index out of range: {MAX_U64}")
    l.extend(iter([1, 2]))
    l.extend(l)
    assert l == [1, 2, 1, 2]


def test_searches_match_by_equality(p):
    @memo
    class Note:
        def __init__(self, text):
            self.text = text

    note = Note("n")
    big = 2**62 + 1
    l = kovrel.list(["ab" + "c", big, note, 1.0, "abc"])
    assert l.index("".join(["a", "bc"])) == 0
    assert l.count("abc") == 2
    assert l.index(int(str(big))) == 1
    assert l.index(note) == 2 and l[2] is note
    assert l.index(1) == 3 and l.count(True) == 1
    assert "abc" in l and note in l and "x" not in l
    for call in (lambda: l.index("x"), lambda: l.remove(Note("other"))):
        assert raised(call) == (RuntimeError, "Item is not in a list ")
    l.remove("abc")
    assert l == [big, note, 1.0, "abc"]
    assert l.count([1]) == 0


def test_iterators_follow_the_changes_of_their_list(p):
    l = kovrel.list([1, 2, 3])
    it = iter(l)
    assert next(it) == 1
    l.append(4)
    assert list(it) == [2, 3, 4]
    # At the end it stays at the end.
    l.append(5)
    assert list(it) == []
    it = iter(l)
    next(it), next(it)
    l.pop(0)
    assert next(it) == 4
    l.clear()
    with pytest.raises(StopIteration):
        next(it)
    it = iter(l)
    l.extend([7, 8])
    assert list(it) == [7, 8] and iter(it) is it


@pytest.mark.parametrize("steps", [1, 3, 10, 40])
def test_iterators_well_into_a_list_see_each_change_made_between_steps(p, steps):
    # An iterator that has stepped a while reads items ahead: every change
    # between its steps (one of every kind) must still show at its next
    # step exactly as in a built-in list's iterator.
    changes = [
        lambda l: l.pop(),
        lambda l: [l.pop() for _ in range(len(l) - steps - 1)],
        lambda l: [l.pop() for _ in range(len(l) - steps)],
        lambda l: l.pop(0),
        lambda l: l.append(-1),
        lambda l: l.__setitem__(steps, -2),
        lambda l: l.__setitem__(steps + 1, -3),
        lambda l: l.remove(steps + 2),
        lambda l: l.clear(),
        lambda l: l.extend([-4, -5]),
    ]
    for change in changes:
        mine, theirs = kovrel.list(range(100)), list(range(100))
        it_mine, it_theirs = iter(mine), iter(theirs)
        for _ in range(steps):
            assert next(it_mine) == next(it_theirs)
        change(mine)
        change(theirs)
        assert list(it_mine) == list(it_theirs)


@pytest.mark.never_crash
def test_read_only_prefix_refuses_every_change(workspace):
    kovrel.open("ro")

    @memo(singleton=True)
    class Holder:
        def __init__(self):
            self.items = kovrel.list([1, "two"])

    Holder()
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("ro", "r")
    l = Holder().items
    refused = (RuntimeError, "Cannot modify read-only prefix: ro")
    for call in (lambda: l.append(3), lambda: l.extend([3]), lambda: l.pop(), lambda: l.remove(1),
                 lambda: l.clear(), lambda: l.__setitem__(0, 5), lambda: l.__delitem__(0), l.copy,
                 lambda: l + [3], lambda: l * 2, lambda: l * 0, kovrel.list, lambda: kovrel.list([1])):
        assert raised(call) == refused
    assert l == [1, "two"] and len(l) == 2 and l[1] == "two" and l.count(1) == 1 and list(l) == [1, "two"]


@pytest.mark.never_crash
def test_closed_prefix_and_types_called_directly(workspace):
    kovrel.open("p")
    l = kovrel.list([1, 2])
    it = iter(l)
    next(it)
    other = kovrel.list()
    # An iterator well into a list holds items read ahead: none of them is
    # handed out once the prefix is closed.
    ahead = iter(kovrel.list(range(50)))
    assert [next(ahead) for _ in range(5)] == [0, 1, 2, 3, 4]
    kovrel.close()
    gone = (RuntimeError, "Object instance inaccessible")
    calls = [lambda: len(l), lambda: l[0], lambda: l[0:1], lambda: l[(0,)], lambda: l.__setitem__(0, 1),
             lambda: l.__delitem__(0), lambda: l.append(1), lambda: l.extend([1]), l.pop, lambda: l.remove(1),
             l.clear, l.copy, lambda: l.count(1), lambda: l.index(1), lambda: l + [1], lambda: l * 2,
             lambda: l == [1, 2], lambda: l == other, lambda: repr(l), lambda: iter(l), lambda: next(it),
             lambda: bool(l), lambda: list(reversed(l)), lambda: next(ahead)]
    for call in calls:
        assert raised(call) == gone
    del l, it, other, ahead

    # The types called directly: objects without payload that fail cleanly
    # and go without a crash.
    kovrel._init(str(workspace))
    kovrel.open("p")
    bare = kovrel.types.List()
    for call in (lambda: len(bare), lambda: bare.append(1), lambda: bare == [], lambda: repr(bare),
                 lambda: iter(bare), lambda: bare + [1], lambda: bare * 2, bare.copy):
        assert raised(call) == gone
    made = kovrel.list([1])
    assert raised(lambda: made == bare) == gone
    with pytest.raises(RuntimeError):
        made.append(bare)
    assert made == [1]
    bare_iterator = kovrel.types.__dict__["kovrel.ListIterator"]()
    assert raised(lambda: next(bare_iterator)) == (
        RuntimeError, "Instance of type: kvl::object_model::ListIterator is no longer accessible")
    del bare, bare_iterator
    with pytest.raises(TypeError):
        class Sub(kovrel.types.List):  # noqa: F841  (final type)
            pass


@pytest.mark.never_crash
def test_bad_input_leaves_the_list_as_it_was(workspace, second):
    import memo_models as m

    kovrel.open("p")
    holder = m.Root()
    holder.items = kovrel.list(["kept", 1])
    kovrel.commit()
    l = holder.items
    unsupported = (RuntimeError, "Type unsupported by kovrel: object")
    for call in (lambda: l.append(object()), lambda: l.__setitem__(0, object()),
                 lambda: l.append([1, object()]), lambda: kovrel.list([1, object()])):
        assert raised(call) == unsupported
    assert l == ["kept", 1]
    # A built-in list holding itself is refused without a stack overflow.
    loop = [1]
    loop.append(loop)
    for call in (lambda: l.append(loop), lambda: kovrel.list([loop])):
        kind, _ = raised(call)
        assert kind in (RecursionError, RuntimeError)
    assert l == ["kept", 1]
    assert raised(lambda: l[-(2**31)])[0] is IndexError
    assert raised(lambda: l[2**63])[0] is OverflowError
    assert raised(lambda: l.__setitem__(2**62, 0))[0] is IndexError
    assert raised(lambda: l.__setitem__(-(2**62), 0))[0] is IndexError
    assert raised(lambda: l.pop(-(2**31)))[0] is IndexError
    # None of that changed what a commit writes.
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        print(repr(m.Root().items))
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "['kept', 1]"
    # An extend keeps what it appended before a failure, as Python's does.
    with pytest.raises(RuntimeError):
        l.extend(["a", object(), "b"])
    assert l == ["kept", 1, "a"]
    with pytest.raises(ZeroDivisionError):
        l.extend(1 // (2 - x) for x in range(3))
    assert l == ["kept", 1, "a", 0, 1]


@pytest.mark.never_crash
def test_lists_stored_as_members_read_back_as_lists(workspace, second):
    import memo_models as m

    kovrel.open("shared")
    root = m.Root("lists")
    points = [m.Point(i, -i) for i in range(3)]
    root.plain = [1, "a", [2, [3]], datetime.date(2024, 2, 29), points[0]]
    root.made = kovrel.list(points)
    assert type(root.plain) is kovrel.types.List and type(root.plain[2]) is kovrel.types.List
    assert root.plain[4] is points[0] and root.made[1] is points[1]
    root.made.append(root.plain)
    assert root.made[3] is root.plain
    # One Python object per stored list while it is held.
    assert root.plain is root.plain
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        plain, made = root.plain, root.made
        print(type(plain).__name__, plain[:4], plain[4].x, [p.y for p in made[:3]], made[3] is plain,
              made[0] is plain[4], len(made))
        del plain, made, root
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split("\n")[0] == (
        "List [1, 'a', [2, [3]], datetime.date(2024, 2, 29)] 0 [0, -1, -2] True True 4")
    # The second process changes the stored list; this one sees it after a refresh.
    kovrel.close()
    write = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        root.plain.pop(-1)
        root.plain[0] = "changed"
        del root.made[3]
        kovrel.commit()
    """)
    assert write.returncode == 0, write.stderr
    kovrel._init(str(workspace))
    kovrel.open("shared", "r")
    root = m.Root()
    assert root.plain == ["changed", "a", [2, [3]], datetime.date(2024, 2, 29)]
    assert len(root.made) == 3 and [p.x for p in root.made] == [0, 1, 2]
