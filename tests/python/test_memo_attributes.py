# Attributes of memo objects: reads of known, unset and unknown fields,
# shadowing of class attributes and methods, deletion, refused values,
# reserved names, dir() and __dict__, getattr_as and references.
import textwrap

import pytest

import kovrel
from helpers import memo


@memo
class Shape:
    sides = 0

    def __init__(self, name=None):
        if name is not None:
            self.name = name

    def area(self):
        return "computed"

    @property
    def label(self):
        return "shape"


@pytest.mark.never_crash
def test_reads_of_known_unset_and_unknown_fields(workspace):
    kovrel.open("p")
    named = Shape("square")
    bare = Shape()
    assert named.name == "square"
    # Known to the class (another object holds it), unset here: None.
    assert bare.name is None
    with pytest.raises(AttributeError):
        bare.colour
    # An unset field does not shadow; a stored one does.
    assert (bare.area(), bare.sides, bare.label) == ("computed", 0, "shape")
    bare.area = 3
    bare.sides = 4
    assert (bare.area, bare.sides, Shape.sides, named.area()) == (3, 4, 0, "computed")
    # A field never held by this object falls back to the class attribute.
    assert named.sides == 0
    del bare.sides
    assert bare.sides == 0
    with pytest.raises(AttributeError) as info:
        del bare.sides
    assert str(info.value) == "Attribute not found: sides"
    with pytest.raises(AttributeError) as info:
        del bare.nothing_here
    assert str(info.value) == "Attribute not found: nothing_here"

    # An init variable never assigned reads None, also on the first object.
    @memo(py_init_vars=["note"])
    class Noted:
        pass

    assert Noted().note is None
    kovrel.commit()


@pytest.mark.never_crash
def test_values_the_store_cannot_hold_keep_the_old_value(workspace):
    kovrel.open("p")
    s = Shape("kept")

    class Opaque:
        pass

    kovrel.open("q")
    foreign = Shape("there")
    kovrel.open("p")
    refused = [
        (object(), "Unsupported attribute type"),
        (Opaque(), "Unsupported attribute type"),
        ((x for x in ()), "Unsupported attribute type"),
        ([1, object()], None),
    ]
    for value, text in refused:
        with pytest.raises(AttributeError) as info:
            s.name = value
        if text:
            assert str(info.value) == text
        assert s.name == "kept"
    # A memo class is stored as a value; an object of another prefix is held
    # by a long weak reference.
    s.kind = Shape
    assert s.kind is Shape
    s.other = foreign
    assert s.other is foreign
    kovrel.commit()


@pytest.mark.never_crash
def test_reserved_names_and_listing(workspace):
    kovrel.open("p")

    @memo
    class Guarded:
        _X__token = "class"

        def __init__(self):
            self.value = 1
            self.text = "t"

    g = Guarded()
    assert g._X__token == "class"
    with pytest.raises(AttributeError):
        g._X__token = "stored?"
    with pytest.raises(AttributeError):
        g._X__other = 1
    assert "_X__token" not in g.__dict__ and "_X__other" not in g.__dict__
    names = dir(g)
    assert "value" in names and "text" in names and "__init__" in names and "__dict__" not in names
    d = g.__dict__
    assert d == {"value": 1, "text": "t"}
    d["value"] = 99
    assert g.value == 1 and g.__dict__ == {"value": 1, "text": "t"}
    kovrel.commit()


@pytest.mark.never_crash
def test_getattr_as(workspace):
    kovrel.open("p")

    @memo(id="larvik-ateliers/kovrel/MemoBase")
    class MemoBase:
        pass

    holder = Shape("holder")
    holder.inner = Shape("inner")
    holder.count = 3
    seen = kovrel.getattr_as(holder, "inner", MemoBase)
    assert type(seen) is MemoBase and str(seen).split("uuid=")[1] == str(holder.inner).split("uuid=")[1]
    assert kovrel.getattr_as(holder, "inner", Shape) is holder.inner
    assert kovrel.getattr_as(holder, "count", MemoBase) == 3
    assert kovrel.getattr_as(holder, "area", MemoBase)() == "computed"
    plain = type("Plain", (), {"x": 1})()
    assert kovrel.getattr_as(plain, "x", None) == 1
    with pytest.raises(TypeError) as info:
        kovrel.getattr_as(holder, "inner", 5)
    assert str(info.value) == "Invalid argument type"
    for args in ((holder, "inner"), (holder, "inner", MemoBase, 1)):
        with pytest.raises(TypeError):
            kovrel.getattr_as(*args)
    with pytest.raises(AttributeError) as info:
        kovrel.getattr_as(holder, 5, MemoBase)
    assert str(info.value) == "Invalid attribute name"
    kovrel.commit()


@pytest.mark.never_crash
def test_memo_references_and_identity(workspace):
    import memo_models as m

    kovrel.open("p")
    a = m.Point(1, 2)
    b = m.Point(3, 4)
    a.next = b
    b.next = a
    assert a.next is b and a.next.next is a
    staged = []

    @memo
    class Holder:
        def __init__(self):
            self.p = m.Point(5, 6)
            staged.append(self.p)

    h = Holder()
    assert h.p is staged[0] and h.p.x == 5
    kovrel.commit()


# One object of a class with thousands of fields, added over several runs of
# separate processes: full values (each with a packed cell of its own as
# well) and packed-only values interleave, so that later runs go on filling
# packed rows an earlier run opened. Every field reads back in a process that
# added none of them.
MANY_FIELDS_CLASS = textwrap.dedent("""
    import kovrel
    from helpers import memo

    @memo(singleton=True)
    class Wide:
        __module__ = "__main__"

        def __init__(self):
            self.title = "wide"

    def value(i, run):
        kind = i % 4
        return [i * run, i % 3 == 0, None, "s%d.%d" % (i, run)][kind]
""")


@pytest.mark.never_crash
def test_a_class_with_thousands_of_fields_added_over_several_runs(workspace, second):
    runs = [(1, range(0, 1200)), (2, range(1200, 2200)), (3, range(600, 3000))]
    for run, names in runs:
        write = second.run(MANY_FIELDS_CLASS + textwrap.dedent(f"""
            kovrel.open("p")
            wide = Wide()
            for i in range({names.start}, {names.stop}):
                setattr(wide, "f%d" % i, value(i, {run}))
                if i % 500 == 499:
                    kovrel.commit()
            kovrel.commit()
            del wide
            kovrel.close()
        """), timeout=120)
        assert write.returncode == 0, write.stderr
    read = second.run(MANY_FIELDS_CLASS + textwrap.dedent("""
        kovrel.open("p")
        wide = Wide()
        last = {}
        for run, start, stop in [(1, 0, 1200), (2, 1200, 2200), (3, 600, 3000)]:
            for i in range(start, stop):
                last[i] = run
        wrong = [i for i, run in last.items() if getattr(wide, "f%d" % i) != value(i, run)]
        names = set(wide.__dict__)
        print(wrong[:10], len(wrong), len(names), wide.title)
        del wide
        kovrel.close()
    """), timeout=120)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split("\n")[0] == "[] 0 3001 wide"
