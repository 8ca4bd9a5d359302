# Immutable memo objects, dicts, sets, tuples and lists stored by value inside
# an immutable object read back as views over the written record: object
# views (an instance of the class's shadow type, or kovrel.EmbeddedObject)
# and kovrel.EmbeddedDict / EmbeddedSet / EmbeddedTuple. The objects stored
# are rebound into views in place; immutable objects and views compare by
# what they stand for and keep one hash for life; views keep reading the
# committed bytes through commits, cancelled sections, reopened prefixes and
# a tiny cache.
import gc
import random

import pytest

import kovrel
from helpers import memo, model_run


@memo(immutable=True)
class Leaf:
    def __init__(self, x, y=None):
        self.x = x
        if y is not None:
            self.y = y

    def doubled(self):
        return self.x * 2


@memo(immutable=True)
class Box:
    def __init__(self, v):
        self.v = v


SHADOW = __name__ + ".Leaf.__kovrel_embedded_view__"


def type_name(obj):
    return f"{type(obj).__module__}.{type(obj).__name__}"


def stored(value):
    """A written Box holding the value (its attribute reads back as a view)."""
    box = Box(value)
    kovrel.materialized(box)
    return box


@pytest.mark.never_crash
def test_dict_view_lookups_and_forms(workspace):
    kovrel.open("p")
    d = stored({1: "one", "s": (1, 2), 2.5: "half", None: {3}}).v
    t = stored({True: "t"}).v
    assert type(d) is kovrel.types.__dict__["kovrel.EmbeddedDict"]
    assert len(d) == 4
    # The numeric forms Python treats as one key find the stored one.
    cases = [(d, 1, "one"), (d, True, "one"), (d, 1.0, "one"), (d, 2.5, "half"), (t, 1, "t"), (t, 1.0, "t"),
             (t, True, "t"), (d, None, None)]
    for view, key, value in cases:
        assert key in view, key
        if value is not None:
            assert view[key] == value and view.get(key) == value
    for view, key in [(d, 2), (d, 2**80), (d, 3.0), (d, "x"), (t, 0), (t, False), (d, 2.5000001)]:
        assert key not in view
        assert view.get(key) is None and view.get(key, "dflt") == "dflt"
        with pytest.raises(KeyError) as info:
            view[key]
        assert info.value.args == (key,)
    with pytest.raises(TypeError):
        [] in d
    for args in ((), (1, 2, 3)):
        with pytest.raises(TypeError, match=r"^get\(\) takes one or two arguments\.$"):
            d.get(*args)
    # keys/values/items are one-shot iterators in stored order.
    keys = d.keys()
    assert list(keys) == [1, "s", 2.5, None] and list(keys) == []
    values = list(d.values())
    assert (values[0], tuple(values[1]), values[2], set(values[3])) == ("one", (1, 2), "half", {3})
    assert [k for k, _ in d.items()] == [1, "s", 2.5, None]
    assert list(iter(d)) == [1, "s", 2.5, None]
    assert repr(d) == "{1: 'one', 's': (1, 2), 2.5: 'half', None: {3}}" == str(d)


@pytest.mark.never_crash
def test_set_and_tuple_views(workspace):
    kovrel.open("p")
    s = stored({1.0, "a"}).v
    assert 1 in s and True in s and "a" in s and 2 not in s
    assert len(s) == 2 and sorted(map(str, s)) == ["1.0", "a"]
    t = stored(["a", 2, (3,), None, 2]).v  # a list reads back as a tuple view
    assert type(t) is kovrel.types.__dict__["kovrel.EmbeddedTuple"]
    assert (len(t), t[0], t[-1], tuple(t[2]), t[3], t[4]) == (5, "a", 2, (3,), None, 2)
    assert [type(item).__name__ for item in t] == ["str", "int", "EmbeddedTuple", "NoneType", "int"]
    assert repr(t[2]) == "(3,)" and repr(t) == "('a', 2, (3,), None, 2)"
    assert (t.count(2), t.count(7), t.index(2), t.index(None)) == (2, 0, 1, 3)
    for bad in (len(t), -len(t) - 1):
        with pytest.raises(IndexError, match="^tuple index out of range$"):
            t[bad]
    with pytest.raises(ValueError, match=r"^tuple\.index\(x\): x not in tuple$"):
        t.index("zz")
    for method, text in ((t.count, "count"), (t.index, "index")):
        for args in ((), (1, 2)):
            with pytest.raises(TypeError, match=rf"^{text}\(\) takes one argument\.$"):
                method(*args)
    # Empty views and their text forms.
    empties = [(stored({}).v, "{}"), (stored(set()).v, "set()"), (stored(()).v, "()")]
    for view, text in empties:
        assert len(view) == 0 and repr(view) == text and list(view) == []


@pytest.mark.never_crash
def test_views_never_equal_plain_containers(workspace):
    kovrel.open("p")
    box = stored({"d": {1: 2}, "s": {1}, "t": (1,)})
    for key, plain in (("d", {1: 2}), ("s", {1}), ("t", (1,))):
        one, two = box.v[key], box.v[key]
        assert one != plain and not (one == plain) and plain != one
        # Container views compare by identity (two reads are two views).
        assert one == one and one != two
        assert hash(one) == hash(one)


@pytest.mark.never_crash
def test_stored_object_becomes_a_view_of_its_class(workspace):
    kovrel.open("p")
    a, b = Leaf(1, "y"), Leaf(2)
    # Kept by identity across the write: the objects themselves become views.
    held = [a, b]
    box = stored([a, b, Leaf(3)])
    assert box.v[0] is not a  # each read makes a new view ...
    assert box.v[0] == a and box.v[1] == b  # ... equal to the rebound object
    for view in (a, box.v[0], box.v[2]):
        assert isinstance(view, Leaf) and type_name(view) == SHADOW
        assert type(view).__mro__[1].__name__ == "Leaf"
    assert (a.x, a.y, a.doubled(), b.x, box.v[2].x) == (1, "y", 2, 2, 3)
    assert held[0] is a and type(held[0]) is type(box.v[0])
    assert repr(a).endswith(" embedded instance type=" + type(box.v[0]).__mro__[1].__module__ + ".Leaf>")
    # Unset fields fall to the ordinary lookup (the class has no such
    # attribute): AttributeError.
    with pytest.raises(AttributeError):
        b.y
    with pytest.raises(AttributeError):
        a.missing
    for change in (lambda: setattr(a, "x", 5), lambda: setattr(a, "new", 5), lambda: delattr(a, "x")):
        with pytest.raises(AttributeError, match="^Cannot modify an embedded immutable memo object$"):
            change()
    assert a.x == 1
    # dir lists each stored field once; __dict__ omits unset fields.
    names = dir(a)
    assert names.count("x") == 1 and names.count("y") == 1 and "doubled" in names
    assert "y" not in dir(b)
    assert a.__dict__ == {"x": 1, "y": "y"} and b.__dict__ == {"x": 2}


@pytest.mark.never_crash
def test_private_names_skip_the_field_lookup(workspace):
    kovrel.open("p")

    @memo(immutable=True)
    class Mangled:
        _X__k = "class attribute"

        def __init__(self):
            setattr(self, "_X__k", "field")
            self.plain = 1

    box = stored((Mangled(),))
    view = box.v[0]
    assert view.plain == 1
    assert view._X__k == "class attribute"


@pytest.mark.never_crash
def test_equality_and_hash_table(workspace):
    kovrel.open("p")
    c1, c2 = Leaf(1), Leaf(1)
    box = stored((c1, c2, {"k": Leaf(1)}))
    other = stored((Leaf(1),))
    v1, v1again, v2 = box.v[0], box.v[0], box.v[1]
    rows = [
        (v1, v1again, True),    # the same bytes, read twice
        (v1, c1, True),         # a read and the rebound object
        (v1, v2, False),        # two children of one root, equal content
        (v1, box.v[2]["k"], False),
        (v1, other.v[0], False),  # another root
        (v1, 1, False),         # not a view
        (v1, Leaf(1), False),   # not written
        (box, box, True),
        (box, Box(1), False),
    ]
    for left, right, equal in rows:
        assert (left == right) is equal and (left != right) is not equal, (left, right)
        assert (right == left) is equal
        if equal:
            assert hash(left) == hash(right)
    # Views of one child read twice are one key.
    assert len({v1, v1again, c1}) == 1 and len({v1, v2}) == 2
    table = {v1: "a"}
    assert table[v1again] == "a" and table[c1] == "a" and v2 not in table
    # Unwritten objects equal only themselves, whatever their content.
    n1, n2 = Leaf(7), Leaf(7)
    assert n1 == n1 and n1 != n2 and len({n1, n2}) == 2


@pytest.mark.never_crash
def test_one_hash_across_materialisation_and_rebinding(workspace):
    kovrel.open("p")
    top, inner = Leaf(5), Leaf(6)
    keep = {top, inner}
    h_top, h_inner = hash(top), hash(inner)
    kovrel.materialized(top)
    stored([inner])
    # Both changed form (written; rebound into a view) and stay found.
    assert type_name(inner) == SHADOW
    assert (hash(top), hash(inner)) == (h_top, h_inner)
    assert top in keep and inner in keep and len(keep | {top, inner}) == 2
    # The hash is that of the class and content: a later read of the same
    # child hashes alike, before and after a commit.
    box = stored([Leaf(8)])
    first = box.v[0]
    h = hash(first)
    kovrel.commit()
    assert hash(box.v[0]) == h and box.v[0] in {first}


@pytest.mark.never_crash
def test_class_without_a_bound_type_reads_as_embedded_object(workspace, second):
    kovrel.open("p")

    @memo(immutable=True)
    class Local:
        def __init__(self, n):
            self.n = n

    root = Box(("keep", Local(4)))
    kovrel.materialized(root)
    kovrel.commit()
    uuid = kovrel.uuid(root)
    # The second interpreter never defines Local: the child reads as a
    # kovrel.EmbeddedObject naming the stored class.
    read = second.run(f"""
        import kovrel
        from test_embedded_views import Box
        kovrel.open("p", "r")
        box = kovrel.fetch({uuid!r})
        view = box.v[1]
        print(type(view) is vars(kovrel.types)["kovrel.EmbeddedObject"], view.n, repr(view))
        print(view == box.v[1], view == view)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    lines = read.stdout.splitlines()
    assert lines[0] == "True 4 <kovrel.EmbeddedObject type=test_embedded_views.Local>"
    assert lines[1] == "True True"
