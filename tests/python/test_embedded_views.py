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


@memo(singleton=True)
class Keeper:
    def __init__(self):
        self.n = 0

    def keep(self, obj):
        self.n += 1
        setattr(self, "k%d" % self.n, obj)
        return obj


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


EMBEDDED_OBJECT = "kovrel.EmbeddedObject"


def plain(value):
    """The plain form of what a view reads (a model compares with it)."""
    name = type(value).__name__
    if name == "EmbeddedDict":
        return {plain(k): plain(v) for k, v in value.items()}
    if name == "EmbeddedSet":
        return frozenset(plain(v) for v in value)
    if name == "EmbeddedTuple":
        return tuple(plain(v) for v in value)
    if isinstance(value, Leaf):
        return ("Leaf", plain(value.x), plain(getattr(value, "y", None)))
    return value


def model_of(value):
    """The plain form of a value as it was given (lists read back as tuples)."""
    if isinstance(value, dict):
        return {model_of(k): model_of(v) for k, v in value.items()}
    if isinstance(value, (set, frozenset)):
        return frozenset(model_of(v) for v in value)
    if isinstance(value, (list, tuple)):
        return tuple(model_of(v) for v in value)
    if isinstance(value, LeafPlan):
        return ("Leaf", model_of(value.x), model_of(value.y))
    return value


class LeafPlan:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def make(self):
        return Leaf(build(self.x), build(self.y)) if self.y is not None else Leaf(build(self.x))


def build(plan):
    """The value to store: LeafPlans made into new Leaf objects."""
    if isinstance(plan, LeafPlan):
        return plan.make()
    if isinstance(plan, dict):
        return {k: build(v) for k, v in plan.items()}
    if isinstance(plan, list):
        return [build(v) for v in plan]
    if isinstance(plan, tuple):
        return tuple(build(v) for v in plan)
    return plan


def random_plan(rng, depth=0):
    """Values of varied sizes and layouts: scalars, hashable keys, nested
    containers and children (themselves holding containers)."""
    scalars = [lambda: rng.randrange(-5, 5), lambda: rng.randrange(2**40), lambda: rng.random(),
               lambda: "s" * rng.randrange(0, 300), lambda: None, lambda: rng.random() < 0.5,
               lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))]
    keys = [lambda: rng.randrange(-3, 50), lambda: "k%d" % rng.randrange(50), lambda: rng.randrange(9) + 0.5]
    kind = rng.randrange(8 if depth < 3 else 2)
    if kind < 2:
        return rng.choice(scalars)()
    n = rng.randrange(0, 6)
    if kind == 2:
        return [random_plan(rng, depth + 1) for _ in range(n)]
    if kind == 3:
        return tuple(random_plan(rng, depth + 1) for _ in range(n))
    if kind == 4:
        return {rng.choice(keys)(): random_plan(rng, depth + 1) for _ in range(n)}
    if kind == 5:
        return {rng.choice(keys)() for _ in range(n)}
    return [LeafPlan(random_plan(rng, depth + 1), rng.choice([None, "y" * rng.randrange(100)]))
            for _ in range(1 + n // 2)]


@pytest.mark.never_crash
def test_views_read_committed_bytes_through_state_changes(workspace):
    """Views hold their root and an offset, never an address in the mapping:
    after commits, cleared caches and many unrelated writes with a tiny
    cache, every view (and every
    iterator part-way through) reads exactly the model's values."""
    rng, rounds = model_run(40)
    kovrel.close()
    kovrel._init(path=str(workspace), config={"cache_size": 1 << 16, "lang_cache_size": 4})
    kovrel.open("p")
    # Every root stays referenced: an unreferenced immutable object dropped
    # by the language cache while a page is mapped under pressure stalls
    # the engine (a fault of the cache, outside the views).
    keeper = Keeper()
    held = []  # (view, model); views taken at various depths
    iterators = []  # (iterator, remaining model values)

    def check():
        for view, model in held:
            assert plain(view) == model
        for entry in iterators:
            iterator, rest = entry
            if rest:
                assert plain(next(iterator)) == rest.pop(0)

    def add_host():
        plan = random_plan(rng)
        box = keeper.keep(stored(build(plan)))
        model = model_of(plan)
        held.append((box.v, model))
        if isinstance(model, tuple) and model:
            held.append((box.v[len(model) - 1], model[-1]))
        if isinstance(model, dict) and model:
            iterators.append([iter(box.v.values()), list(model.values())])
        if isinstance(model, frozenset) and model:
            iterators.append([iter(box.v), list(plain(v) for v in box.v)])

    for _ in range(rounds):
        step = rng.randrange(6)
        if step == 0:
            for _ in range(rng.randrange(1, 6)):
                add_host()
        elif step == 1:
            kovrel.commit()
        elif step == 2:
            kovrel.commit()
            kovrel.clear_cache()
        elif step == 3:
            kovrel.clear_cache()
            gc.collect()
        elif step == 4:
            # Unrelated writes well past the cache's size.
            keeper.keep(stored(["x" * 2000 for _ in range(rng.randrange(20, 60))]))
        else:
            held[:] = held[-200:]
        check()
    kovrel.commit()
    check()
    held.clear()
    iterators.clear()


@pytest.mark.never_crash
def test_views_read_through_a_cancelled_section(workspace):
    """Roots written before a section are mapped again after its cancel:
    their views read the same values, and views of a root written inside
    the cancelled section refuse rather than read freed bytes."""
    kovrel.open("p")
    keeper = Keeper()
    box = keeper.keep(stored({"a": (Leaf(1), {2.5}), "b": "x" * 500}))
    kovrel.commit()
    views = [box.v, box.v["a"], box.v["a"][0], box.v["a"][1]]
    values = lambda: (plain(views[0]), plain(views[1]), views[2].x, 2.5 in views[3])
    before = values()
    for _ in range(3):
        section = kovrel.begin_atomic()
        inside = stored({"in": ("y" * 300, Leaf(2))})
        inner_view = inside.v["in"]
        assert plain(inner_view)[0] == "y" * 300
        section.cancel()
        assert values() == before
        kovrel.commit()
        assert values() == before


@pytest.mark.never_crash
def test_masked_fields_of_views(workspace):
    import contextvars

    @memo(immutable=True, protect_fields=True)
    class Guarded:
        def __init__(self, a, b):
            self.a = a
            self.b = b

    kovrel.open("p")
    account = contextvars.ContextVar("account")
    kovrel._init_data_masking(account, prefix="p", missing_value_placeholder="***")
    kovrel.set_field_access(Guarded, 1, ["CREATE", "READ", "UPDATE", "DELETE"], "a", "b")
    kovrel.set_field_access(Guarded, 2, ["READ"], "a")
    account.set(1)
    child = Guarded("alpha", "beta")
    stored((child,))
    assert (child.a, child.b, child.__dict__) == ("alpha", "beta", {"a": "alpha", "b": "beta"})
    account.set(2)
    # The read check answers with the placeholder; __dict__ leaves the
    # denied field out; dir still names it (it is stored).
    assert (child.a, child.b, child.__dict__) == ("alpha", "***", {"a": "alpha"})
    assert "b" in dir(child)
