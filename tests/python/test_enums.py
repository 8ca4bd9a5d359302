# Persistent enums from Python: _make_enum and is_enum, how an Enum reaches
# the persisted enum of its prefix (or hands out reprs when it cannot),
# subscripts, equality and hashes of values and reprs, values stored as
# attributes, and the binding to a named prefix, which must neither open
# that prefix nor change the current one.
import itertools

import pytest

import kovrel
import memo_models as m

_names = itertools.count()


def fresh(values=("RED", "GREEN", "BLUE"), **options):
    """An enum of a name no other test uses (the module keeps every enum)."""
    return kovrel._make_enum(f"Color{next(_names)}", list(values), **options)


def make_prefix(name):
    """A prefix on disk, committed and closed."""
    kovrel.open(name, "rw")
    kovrel.commit(name)
    kovrel.close(name)


def is_value(v):
    return type(v).__name__ == "EnumValue"


def is_repr(v):
    return type(v).__name__ == "EnumValueRepr"


@pytest.mark.never_crash
def test_make_enum_definitions_and_refusals(no_workspace):
    name = f"Color{next(_names)}"
    first = kovrel._make_enum(name, ["RED", "GREEN"])
    assert kovrel._make_enum(name, ["RED", "GREEN"]) is first
    # The prefix is not part of the identity: the first object, first prefix.
    assert kovrel._make_enum(name, ["RED", "GREEN"], prefix="elsewhere") is first
    with pytest.raises(RuntimeError) as info:
        kovrel._make_enum(name, ["RED", "BLUE"])
    assert str(info.value) == f"Enum type already defined with different values: {name} in module "

    class Named:
        pass

    by_class = kovrel._make_enum(Named, ["A"])
    assert kovrel._make_enum("Named", ["A"]) is by_class

    refusals = [
        ((), {}, TypeError, "Invalid argument type"),
        (("X", ["A"], None, None, None), {}, TypeError, "Invalid argument type"),
        (("X", ["A"]), {"other": 1}, TypeError, "Invalid argument type"),
        (("X",), {}, TypeError, "Invalid enum values"),
        (("X", ("A",)), {}, TypeError, "Invalid enum values"),
        (("X", "A"), {}, TypeError, "Invalid enum values"),
        ((5, ["A"]), {}, TypeError, "Invalid first argument type"),
        (("\ud800", ["A"]), {}, TypeError, "Unable to extract enum name"),
        (("X", ["RED", 1]), {}, TypeError, "Only string type is allowed for enum values"),
        (("X", ["RED", b"B"]), {}, TypeError, "Only string type is allowed for enum values"),
        (("X", ["\ud800"]), {}, TypeError, "Only string type is allowed for enum values"),
        (("X", ["A"]), {"type_id": 5}, TypeError, None),
        (("X", ["A"]), {"prefix": 5}, TypeError, None),
    ]
    for args, kwargs, error, text in refusals:
        with pytest.raises(error) as info:
            kovrel._make_enum(*args, **kwargs)
        if text is not None:
            assert str(info.value) == text, (args, kwargs)
    # Nothing was registered by a refused call.
    assert len(kovrel._make_enum("X", ["other"])) == 1

    assert kovrel.is_enum(first) is True
    assert kovrel.is_enum(first.RED) is False
    assert kovrel.is_enum(Named) is False
    for args in [(), (first, first)]:
        with pytest.raises(TypeError, match="^isEnum requires exactly 1 argument$"):
            kovrel.is_enum(*args)


@pytest.mark.never_crash
def test_without_a_workspace_only_reprs(no_workspace):
    e = fresh()
    assert len(e) == 3
    red = e.RED
    assert is_repr(red) and repr(red) == "<EnumValue ???.RED>" and str(red) == "RED"
    for read in [e.values, lambda: e["RED"], lambda: e[0]]:
        with pytest.raises(RuntimeError, match="^Unable to resolve the scope of: EnumTypeDef {Color"):
            read()
    # Names that are not values reach the ordinary lookup.
    assert callable(e.values)
    with pytest.raises(AttributeError):
        e.PURPLE
    # A named prefix that is not open: its own error.
    named = fresh(prefix="nowhere")
    with pytest.raises(RuntimeError, match="^Prefix does not exist or unable to open: nowhere$"):
        named.values()


@pytest.mark.never_crash
def test_read_only_prefix_gives_reprs_read_write_creates(workspace):
    make_prefix("ro")
    e = fresh()
    kovrel.open("ro", "r")
    values = e.values()
    assert [repr(v) for v in values] == ["<EnumValue ???.RED>", "<EnumValue ???.GREEN>", "<EnumValue ???.BLUE>"]
    assert all(is_repr(v) for v in values) and is_repr(e.GREEN) and is_repr(e[1])
    kovrel.open("rw", "rw")
    values = e.values()
    assert all(is_value(v) for v in values)
    name = repr(values[0]).split(".")[0]
    assert repr(values[0]) == f"{name}.RED>" and name.startswith("<EnumValue Color")
    # One object per value: every read hands out the cached one.
    assert e.RED is values[0] and e["GREEN"] is values[1] and e[-1] is values[2]
    # The read-only prefix still lacks it.
    kovrel.open("ro", "r")
    assert is_repr(e.RED)


@pytest.mark.never_crash
@pytest.mark.parametrize("access", ["r", "rw"])
def test_subscripts(workspace, access):
    make_prefix("p")
    e = fresh()
    kovrel.open("p", access)
    assert [str(e[i]) for i in (0, 2, -1, -3)] == ["RED", "BLUE", "BLUE", "RED"]
    assert str(e["GREEN"]) == "GREEN"
    for key in (3, -4, 2**31 - 1, -(2**31)):
        with pytest.raises(IndexError, match="^Index out of range$"):
            e[key]
    for key in (2**31, -(2**31) - 1, 2**70):
        with pytest.raises(OverflowError):
            e[key]
    for key in (1.0, None, b"RED", ("RED",)):
        with pytest.raises(TypeError, match="^Key must be a string or an integer$"):
            e[key]
    if access == "rw":
        with pytest.raises(RuntimeError, match="^Enum value not found: PURPLE$"):
            e["PURPLE"]
    else:
        with pytest.raises(KeyError, match="Key not found"):
            e["PURPLE"]
    with pytest.raises(AttributeError):
        e.PURPLE
    with pytest.raises(TypeError):
        e.RED < e.GREEN


@pytest.mark.never_crash
def test_values_and_reprs_compare_and_hash(workspace):
    make_prefix("ro")
    e = fresh()
    kovrel.open("ro", "r")
    red_repr, green_repr = e.RED, e.GREEN
    kovrel.open("one", "rw")
    red = e.RED
    assert is_value(red) and is_repr(red_repr)
    # Equal once the enum exists in the value's prefix, both ways round.
    assert red == red_repr and red_repr == red and not (red != red_repr)
    assert red != green_repr and green_repr != red
    assert hash(red) == hash(red_repr) and hash(red) != hash(green_repr)
    assert {red: 1}[red_repr] == 1
    # Two prefixes: equal values of the same declaration.
    kovrel.open("two", "rw")
    red_two = e.RED
    assert red_two is not red and red_two == red and hash(red_two) == hash(red)
    assert red_two != e.GREEN
    # Reprs: equal only from the same Enum object; hashes by the text alone.
    other = fresh(["RED"])
    kovrel.open("ro", "r")
    assert e.RED == red_repr and other.RED != red_repr
    assert hash(other.RED) == hash(red_repr)
    # Not an enum value: NotImplemented, then the interpreter's identity.
    assert red != "RED" and red_repr != "RED" and not (red == 0)


@pytest.mark.never_crash
def test_a_value_never_created_in_the_prefix_is_not_equal(workspace):
    make_prefix("ro")
    e = fresh()
    other = fresh(["X"])
    kovrel.open("ro", "r")
    x_repr = other.X
    kovrel.open("rw", "rw")
    v = e.RED
    # The repr's enum is missing in the value's prefix: the comparison
    # answers without creating it.
    assert v != x_repr and not (v == x_repr)
    kovrel.open("ro", "r")
    kovrel.open("rw", "rw")
    kovrel.commit()
    assert is_value(other.X)


@pytest.mark.never_crash
def test_a_named_prefix_is_neither_opened_nor_made_current(workspace):
    make_prefix("named")
    kovrel.open("other", "rw")
    e = fresh(prefix="named")
    with pytest.raises(RuntimeError, match="^Prefix does not exist or unable to open: named$"):
        e.values()
    with pytest.raises(RuntimeError, match="^Prefix does not exist or unable to open: named$"):
        e.RED
    # The other prefix stays current and writable.
    root = m.Root("other")
    root.title = "still writable"
    # Opening the named prefix for writing gives a writable prefix in which
    # the enum is created.
    kovrel.open("named", "rw")
    assert repr(e.RED).startswith("<EnumValue Color")
    named_root = m.Root()
    named_root.colour = e.BLUE
    kovrel.commit()
    # From another current prefix the enum keeps to its own.
    kovrel.open("other", "rw")
    assert is_value(e.RED) and e.values()[2] is named_root.colour


def test_created_enum_is_committed_with_its_prefix(workspace):
    kovrel.open("p", "rw")
    kovrel.commit()
    name = f"Color{next(_names)}"
    e = kovrel._make_enum(name, ["RED", "GREEN"])
    # The first read creates the enum in the clean prefix: it must mark the
    # prefix modified, so that the commit writes it.
    assert is_value(e.GREEN)
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    e = kovrel._make_enum(name, ["RED", "GREEN"])
    kovrel.open("p", "r")
    assert [repr(v) for v in e.values()] == [f"<EnumValue {name}.RED>", f"<EnumValue {name}.GREEN>"]


@pytest.mark.never_crash
def test_values_stored_as_attributes(workspace):
    name = f"Color{next(_names)}"
    e = kovrel._make_enum(name, ["RED", "GREEN"])
    make_prefix("ro")
    kovrel.open("p", "rw")
    root = m.Root()
    root.value = e.GREEN
    kovrel.open("ro", "r")
    # A repr is stored as the value of the object's prefix.
    assert is_repr(e.RED)
    root.other = e.RED
    assert is_value(root.other) and root.other == e.RED
    kovrel.commit()
    kovrel.close()

    kovrel._init(str(workspace))
    e = kovrel._make_enum(name, ["RED", "GREEN"])
    kovrel.open("p", "r")
    root = m.Root()
    assert is_value(root.value) and repr(root.value) == f"<EnumValue {name}.GREEN>"
    assert root.value == e.GREEN and root.value is e.GREEN and root.value != e.RED
    assert root.other == e.RED


@pytest.mark.never_crash
def test_objects_without_payload_fail_cleanly(workspace):
    kovrel.open("p", "rw")
    empty_enum = getattr(kovrel.types, "kovrel.Enum")()
    empty_value = getattr(kovrel.types, "kovrel.EnumValue")()
    empty_repr = getattr(kovrel.types, "kovrel.EnumValueRepr")()
    e = fresh()
    reads = [lambda: len(empty_enum), lambda: empty_enum[0], lambda: empty_enum.RED,
             lambda: hash(empty_value), lambda: str(empty_value), lambda: repr(empty_value),
             lambda: hash(empty_repr), lambda: str(empty_repr), lambda: repr(empty_repr),
             lambda: empty_value == e.RED, lambda: e.RED == empty_repr]
    for read in reads:
        with pytest.raises(RuntimeError, match="^Uninitialized kovrel.Enum"):
            read()
    root = m.Root()
    with pytest.raises((RuntimeError, TypeError, AttributeError)):
        root.value = empty_value
    with pytest.raises((RuntimeError, TypeError, AttributeError)):
        root.value = empty_repr
    assert not hasattr(root, "value")
    assert kovrel.is_enum(empty_enum)


@pytest.mark.never_crash
def test_values_are_find_terms_in_any_prefix(workspace):
    e = fresh()
    kovrel.open("one", "rw")
    red_one = e.RED
    kovrel.open("two", "rw")
    # Nothing is tagged yet: the terms are understood and match nothing,
    # the value of the other prefix through its counterpart here.
    for term in [e.RED, red_one, [red_one, "x"], (e.GREEN, red_one)]:
        assert list(kovrel.find(term)) == []
