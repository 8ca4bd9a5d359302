# Comparison, hash and text of mutable memo objects, and the functions that
# look into memo objects and types: describe, _compare, get_attributes and
# get_schema.
import pytest

import kovrel

from helpers import memo, raised

pytestmark = pytest.mark.never_crash


@memo
class Item:
    def __init__(self, n=0):
        self.n = n


@memo
class Other:
    def __init__(self, n=0):
        self.n = n


@memo
class Keyed:
    """Equal by its key, unless the key is None (then identity decides)."""

    def __init__(self, key=None):
        self.key = key

    def __eq__(self, other):
        if self.key is None or not isinstance(other, Keyed):
            return NotImplemented
        return self.key == other.key

    __hash__ = None  # what the interpreter gives a class defining __eq__


@memo(immutable=True)
class Frozen:
    def __init__(self, n=0):
        self.n = n


def test_equality_and_hash_follow_the_stored_object(workspace):
    kovrel.open("p")
    a, b = Item(1), Item(1)
    kovrel.tags(a).add("a")
    kovrel.commit()
    again = next(iter(kovrel.find("a")))
    cases = [
        ("itself", a, a, True),
        ("another object, same members", a, b, False),
        ("the same stored object read again", a, again, True),
        ("a plain value", a, 1, False),
        ("None", a, None, False),
    ]
    for name, x, y, equal in cases:
        assert (x == y, x != y, y == x) == (equal, not equal, equal), name
    assert hash(a) == hash(again) and len({a, again, b}) == 2
    assert {a: 1}[again] == 1
    # The hash never changes while the object lives.
    h = hash(a)
    a.n = 99
    kovrel.commit()
    assert hash(a) == h
    # Without ordering methods, ordering is the interpreter's TypeError.
    for op in ("<", "<=", ">", ">="):
        with pytest.raises(TypeError):
            eval(f"a {op} b")
    # Objects of two prefixes are never equal, even at one address.
    kovrel.open("q")
    c = Item(1)
    assert a != c and c != a
    assert kovrel.get_address(c) != kovrel.get_address(a) or hash(c) == hash(a)


def test_a_class_comparison_comes_first_and_identity_decides_after(p):
    x, y, z = Keyed("k"), Keyed("k"), Keyed(None)
    assert x == y and not (x != y)
    assert z == z and z != Keyed(None)
    z2 = kovrel.fetch(kovrel.uuid(z))
    assert z == z2  # NotImplemented from the class: the same stored object
    # The memo hash stays (the stored object's), whatever the class says.
    assert hash(z) == hash(z2)


def test_an_object_inside_its_init_has_no_hash_and_equals_only_itself(p):
    seen = {}

    @memo
    class Early:
        def __init__(self, peer=None, nest=False):
            seen.setdefault("hash", raised(lambda: hash(self)))
            seen.setdefault("text", str(self))
            if peer is not None:
                # Neither is stored yet: no stored object to share.
                seen["peer"] = (self == peer, peer == self, self == self)
            if nest:
                Early(self)

    first = Early(nest=True)
    assert seen["hash"] == (RuntimeError, "Memo object is not initialized")
    assert seen["text"] == "<test_memo_compare.Early (uninitialized)>"
    assert seen["peer"] == (False, False, True)
    # Once materialised, the object sits in sets under its stored identity.
    held = {first}
    assert kovrel.materialized(first) is first and first in held
    assert str(first) == f"<test_memo_compare.Early instance uuid={kovrel.uuid(first)}>"


def test_describe_compare_and_introspection(p):
    a = Item(5)
    a.text = "s"
    b = Item(5)
    b.text = "s"
    c = Item("five")
    d = Item(5)
    # Written when made with n; text, set after, goes to the member index.
    # A mutable record: 26 fixed bytes, the position table (2-byte version,
    # count, first key, a class byte and a word per entry: 13), the class
    # reference (1) and the empty item table (3).
    assert kovrel.describe(a) == {
        "field_layout": {"pos_vt": ["INT64"], "index_vt": {}, "kv_index": {2: "STRING_REF"}},
        "uuid": kovrel.uuid(a),
        "type": "test_memo_compare.Item",
        "size_of": 43,
        "protected_fields": False,
        "field_offset_range": 0,
    }
    # An immutable record: the 12-byte header and the type-tag count (13),
    # then the field map (class reference, the same two tables, an empty
    # dict of extra pairs) and an empty offset index (21).
    frozen = kovrel.materialized(Frozen(3))
    assert kovrel.describe(frozen) == {
        "field_layout": {"pos_vt": ["INT64"], "index_vt": {}, "kv_index": {}},
        "uuid": kovrel.uuid(frozen),
        "type": "test_memo_compare.Frozen",
        "size_of": 34,
        "protected_fields": False,
        "field_offset_range": 0,
    }
    assert kovrel._compare(a, b) is True and kovrel._compare(a, a) is True
    assert kovrel._compare(a, c) is False and kovrel._compare(a, d) is False
    assert kovrel._compare(first=a, second=b, tags=None) is True
    assert sorted(kovrel.get_attributes(Item)) == [("n", 1), ("text", 1)]
    schema = kovrel.get_schema(Item)
    assert schema["n"]["primary_type"] is int and sorted(schema["n"]["all_types"], key=str) == [int, str]
    assert schema["text"] == {"primary_type": str, "all_types": [str]}
    cases = [
        (lambda: kovrel.describe(1), (TypeError, "Invalid argument type")),
        (lambda: kovrel.describe(Item), (TypeError, "Invalid argument type")),
        (lambda: kovrel._compare(a, 1), (TypeError, "Invalid argument type")),
        (lambda: kovrel._compare(a, frozen), (TypeError, "Invalid argument type")),
        (lambda: kovrel.get_attributes(int), (TypeError, "Invalid argument type")),
        (lambda: kovrel.get_attributes(a), (TypeError, "Invalid argument type")),
        (lambda: kovrel.get_schema(), (TypeError, "get_schema requires exactly 1 argument")),
        (lambda: kovrel.get_schema(Item, Item), (TypeError, "get_schema requires exactly 1 argument")),
        (lambda: kovrel.get_schema(a), (TypeError, "get_schema: type expected")),
        (lambda: kovrel.get_schema(int), (TypeError, "Expected a memo type")),
    ]
    for call, want in cases:
        assert raised(call) == want


def test_a_class_not_stored_yet_is_not_found(p):
    @memo
    class Never:
        pass

    assert raised(lambda: kovrel.get_attributes(Never)) == (RuntimeError, "Class not found: test_memo_compare.Never")
    kind, text = raised(lambda: kovrel.get_schema(Never))
    assert text == "Class not found: test_memo_compare.Never"
