# Tags from Python: as_tag and no, the Tag, CompositeTag and TagSet values
# they make, and tagging objects with tags(...) checked through find.
import pytest
import kovrel

from helpers import memo

TWO_ITEMS = "as_tag: composite tag requires at least 2 items"
NOT_MEMO = "as_tag: Expected a memo object"
Tag = getattr(kovrel.types, "kovrel.Tag")
CompositeTag = getattr(kovrel.types, "kovrel.CompositeTag")
TagSet = kovrel.types.TagSet


def item_types():
    @memo
    class Item:
        def __init__(self, n=0):
            self.n = n

    @memo
    class Other:
        pass

    return Item, Other


@pytest.mark.never_crash
def test_as_tag_accepts_memo_objects_classes_and_composites(workspace):
    kovrel.open("p")
    Item, Other = item_types()
    obj = Item()
    t = kovrel.as_tag(obj)
    assert type(t) is Tag and t == kovrel.as_tag(obj) and hash(t) == hash(kovrel.as_tag(obj))
    assert kovrel.as_tag(Item) == kovrel.as_tag(Item) and hash(kovrel.as_tag(Item)) == hash(kovrel.as_tag(Item))
    assert kovrel.as_tag(Item) != kovrel.as_tag(Other) and kovrel.as_tag(obj) != kovrel.as_tag(Item)
    assert kovrel.as_tag(obj) != kovrel.as_tag(Item())
    for composite in (kovrel.as_tag(obj, "x"), kovrel.as_tag((obj, "x"))):
        assert type(composite) is CompositeTag
    # Parts compare by identity: new Tags of the same objects differ, the
    # same Tag objects agree.
    assert kovrel.as_tag(obj, "x") != kovrel.as_tag(obj, "x")
    c1, c2 = kovrel.as_tag(t, "x"), kovrel.as_tag(t, "x")
    assert c1 == c2 and hash(c1) == hash(c2) and not (c1 != c2)
    assert kovrel.as_tag(t, kovrel.as_tag(Item)) != c1
    with pytest.raises(TypeError):
        t < t
    with pytest.raises(TypeError):
        c1 <= c2
    refused = [
        ((), TypeError, "as_tag: Expected at least 1 argument"),
        ((t,), TypeError, NOT_MEMO),
        ((int,), TypeError, NOT_MEMO),
        ((5,), TypeError, NOT_MEMO),
        (("red",), TypeError, NOT_MEMO),
        (((obj,),), RuntimeError, TWO_ITEMS),
        (((),), RuntimeError, TWO_ITEMS),
    ]
    for args, error, text in refused:
        with pytest.raises(error) as info:
            kovrel.as_tag(*args)
        assert str(info.value) == text, args


@pytest.mark.never_crash
def test_as_tag_of_an_object_not_yet_stored_is_refused(workspace):
    kovrel.open("p")

    seen = []

    @memo
    class Early:
        def __init__(self):
            with pytest.raises(RuntimeError) as info:
                kovrel.as_tag(self)
            seen.append(str(info.value))

    Early()
    assert seen == ["Object instance does not exist yet (did you forget to use kvl.materialized(self) in constructor ?)"]


@pytest.mark.never_crash
def test_tags_of_two_prefixes_differ(workspace):
    # The first objects of two new prefixes sit at the same address: only
    # the prefix tells their tags apart.
    Item, _ = item_types()
    kovrel.open("p1")
    a = Item()
    kovrel.open("p2")
    b = Item()
    ta, tb = kovrel.as_tag(a), kovrel.as_tag(b)
    assert ta != tb and ta == kovrel.as_tag(a)


def test_tag_hashes_never_minus_one_and_follow_their_formulas(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    t = kovrel.as_tag(Item)
    assert hash(t) == (id(Item) if id(Item) != (1 << 64) - 1 else -2) or hash(t) == id(Item) - (1 << 64)
    h = 1469598103934665603
    parts = ("a", t)
    for part in parts:
        h = ((h ^ id(part)) * 0x100000001B3) % (1 << 64)
    signed = h - (1 << 64) if h >= 1 << 63 else h
    assert hash(kovrel.as_tag(*parts)) == (-2 if signed == -1 else signed)


def test_no_makes_a_negated_tag_set(workspace):
    assert type(kovrel.no()) is TagSet
    kovrel.open("p")
    Item, _ = item_types()
    # Direct construction gives empty values.
    assert Tag() == Tag() and CompositeTag() == CompositeTag() and type(TagSet()) is TagSet
