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


def found(*terms, **kw):
    return {o.n for o in kovrel.find(*terms, **kw)}


@pytest.mark.never_crash
def test_tags_adds_and_removes_plain_list_and_composite_tags(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    a, b = Item(1), Item(2)
    kovrel.tags().add("red")  # inactive: nothing, no error
    kovrel.tags(a).add(["red", "green"])
    kovrel.tags(b).add("red", ("size", "L"), ("one",))
    t = kovrel.tags(a)
    assert t + "blue" is t
    t += "old"
    assert t is not None and type(t) is getattr(kovrel.types, "kovrel.Tags")
    kovrel.commit()
    assert found("red") == {1, 2} and found("green") == {1} and found("blue") == {1} and found("one") == {2}
    # The composite is one nested tag, not its parts.
    assert found(kovrel.as_tag("size", "L")) == {2} and found("size") == set() and found("L") == set()
    # A nested composite fails before anything of the call is added.
    with pytest.raises(RuntimeError) as info:
        kovrel.tags(a).add("first", ("x", ("y", "z")))
    assert str(info.value) == "Nested composite tags are not supported"
    kovrel.tags(a) - "old"
    kovrel.tags(b).remove(("size", "L"), ("absent", "path"), ["red"])
    kovrel.commit()
    assert found("first") == set() and found("old") == set() and found("red") == {1}
    assert found(kovrel.as_tag("size", "L")) == set()
    # Objects as tags, and a query as target.
    kovrel.tags(kovrel.find("green")).add(kovrel.as_tag(b))
    kovrel.commit()
    assert found(kovrel.as_tag(b)) == {1}


@pytest.mark.never_crash
def test_tags_refusals(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    a = Item(1)
    refused = [
        (lambda: kovrel.tags(a, colour=True), "Unknown keyword argument for kovrel.tags"),
        (lambda: kovrel.tags(5), "All arguments must be kovrel memo objects or object queries"),
        (lambda: kovrel.tags(a, object()), "All arguments must be kovrel memo objects or object queries"),
        (lambda: kovrel.tags(kovrel.predicate("red")).add("x"),
         "ObjectTagManager: predicate queries cannot be used as tag targets"),
    ]
    for call, text in refused:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == text
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p", "r")
    (obj,) = list(kovrel.find(Item))
    with pytest.raises(RuntimeError) as info:
        kovrel.tags(obj).add("x")
    assert str(info.value) == "ObjectTagManager: cannot add tags to read-only object"


@pytest.mark.never_crash
def test_tags_of_self_in_init_materialises_and_adds_type_tags(workspace):
    kovrel.open("p")

    @memo
    class Base:
        pass

    @memo
    class Early(Base):
        def __init__(self, n):
            self.n = n
            kovrel.tags(self).add("early")

    e = Early(1)
    kovrel.commit()
    assert found("early") == {1} and found(Early) == {1} and found(Base) == {1}


@pytest.mark.xfail(strict=True, reason="the tag batch cancels a pending remove instead of applying the add")
def test_remove_then_add_of_an_absent_tag_in_one_transaction_tags(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    a, b = Item(1), Item(2)
    kovrel.tags(a, b).add("keep")
    kovrel.tags(a).add(("d", "x"), "zz")
    kovrel.commit()
    kovrel.tags(b).remove("zz", ("d", "d"))
    kovrel.tags(b).add("zz", ("d", "d"))
    kovrel.commit()
    assert found("zz") == {1, 2} and found(kovrel.as_tag("d", "d")) == {2}
