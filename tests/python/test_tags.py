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


@pytest.mark.never_crash
def test_first_tagging_adds_type_tags_unless_passive(workspace):
    kovrel.open("p")

    @memo(no_default_tags=True)
    class Bare:
        def __init__(self, n):
            self.n = n

    a, b = Bare(1), Bare(2)
    kovrel.commit()
    assert found(Bare) == set()
    kovrel.tags(a).add("x")
    kovrel.tags(b, passive=True).add("y")
    kovrel.commit()
    assert found(Bare) == {1} and found("x") == {1}


@pytest.mark.never_crash
def test_passive_tags_of_every_kind_are_found_and_removed_by_their_plain_form(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    a, b = Item(1), Item(2)
    field = Item.__fields__.n
    kinds = ["s", ("c", "d"), [field, "v"], kovrel.as_tag(b)]
    for tag in kinds:
        kovrel.tags(a, passive=True).add(tag)
    kovrel.commit()
    for tag in kinds:
        with pytest.raises(RuntimeError, match="Passive tags require at least one non-passive predicate"):
            found(kovrel.as_tag(*tag) if isinstance(tag, tuple) else tag)
        term = kovrel.as_tag(*tag) if isinstance(tag, tuple) else tag
        assert found(Item, term) == {1}, tag
        kovrel.tags(a).remove(tag)
        kovrel.commit()
        assert found(Item, term) == set(), tag


@pytest.mark.never_crash
def test_tags_of_objects_of_two_prefixes(workspace):
    Item, _ = item_types()
    kovrel.open("p1")
    a = Item(1)
    kovrel.open("p2")
    b = Item(2)
    kovrel.tags(a, b).add("both", ("kind", "x"))
    kovrel.commit()
    for prefix, n in (("p1", 1), ("p2", 2)):
        assert found("both", prefix=prefix) == {n}
        assert found(kovrel.as_tag("kind", "x"), prefix=prefix) == {n}
    # A Tag of another prefix's object tags across prefixes.
    kovrel.tags(a).add(kovrel.as_tag(b))
    kovrel.commit()
    assert found(kovrel.as_tag(b), prefix="p1") == {1}


@pytest.mark.never_crash
def test_find_terms_over_tags_set_from_python(workspace):
    kovrel.open("p")
    Item, Other = item_types()
    objs = [Item(i) for i in range(5)]
    kovrel.tags(*objs).add("keep")
    kovrel.tags(objs[1], objs[2]).add("x")
    kovrel.tags(objs[2], objs[3]).add("y", ("size", "L"))
    kovrel.tags(objs[4]).add(kovrel.as_tag(objs[0]), kovrel.as_tag(Other))
    kovrel.commit()
    cases = [
        (("x",), {1, 2}),
        ((["x", "y"],), {1, 2, 3}),              # a list: any of
        ((("x", "y"),), {2}),                    # a tuple: all of
        (("keep", kovrel.no("x")), {0, 3, 4}),
        (("keep", kovrel.no("x", "y")), {0, 4}),
        ((kovrel.as_tag("size", "L"),), {2, 3}),
        (("x", kovrel.as_tag("size", "L")), {2}),
        ((kovrel.as_tag(objs[0]),), {4}),
        ((kovrel.as_tag(Other),), {4}),
        ((kovrel.as_tag(Item),), {0, 1, 2, 3, 4}),
        (("absent",), set()),
    ]
    for terms, expected in cases:
        assert found(*terms) == expected, terms


@pytest.mark.never_crash
def test_unsupported_tag_values_are_refused_and_tag_nothing(workspace):
    kovrel.open("p")
    Item, _ = item_types()
    o = Item(1)
    kovrel.tags(o).add("keep")
    refused = [
        (1.5, "float"), (None, "NoneType"), (5, "int"), (object(), "object"), (b"x", "int"),
        (["part", 2.5], "float"), ((1.5, "part"), "float"), (kovrel.no("part"), "TagSet"),
    ]
    for value, kind in refused:
        with pytest.raises(RuntimeError) as info:
            kovrel.tags(o).add(value)
        assert str(info.value) == f"Unable to interpret object of type: {kind} as a tag", value
    kovrel.commit()
    assert found("part") == set() and found(kovrel.as_tag("part", "x")) == set() and found("keep") == {1}


@pytest.mark.never_crash
def test_random_tagging_of_two_prefixes_agrees_with_a_model(workspace):
    # Tags of every kind (strings, composites, objects, enum values,
    # field-value pairs), added and removed actively or passively on objects
    # of two prefixes, with commits and reopens; every find agrees with a
    # model in which the last change of a (tag, object) pair wins.
    from helpers import model_run

    rng, rounds = model_run(300)
    Item, _ = item_types()
    colors = kovrel._make_enum("TagModelColor", ["RED", "GREEN", "BLUE"])
    prefixes = ("p1", "p2")
    objects = {}
    for prefix in prefixes:
        kovrel.open(prefix)
        objects[prefix] = [Item(i) for i in range(8)]
        # An object that no tag or member holds is dropped with its last
        # Python reference (at a reopen): this tag keeps each one.
        kovrel.tags(*objects[prefix]).add("keep")
    kovrel.commit()
    words = ["a", "b", "c", "d"]  # never "keep"
    model = {prefix: {} for prefix in prefixes}  # prefix -> tag key -> set of n

    def random_tag(prefix):
        # (model key, value given to tags(...).add/remove)
        kind = rng.random()
        if kind < 0.35:
            word = rng.choice(words)
            return word, word
        if kind < 0.55:
            pair = (rng.choice(words), rng.choice(words))
            return ("composite",) + pair, pair
        if kind < 0.7:
            target = rng.choice(objects[prefix])
            return ("obj", target.n), kovrel.as_tag(target)
        if kind < 0.85:
            name = rng.choice(("RED", "GREEN", "BLUE"))
            return ("enum", name), getattr(colors, name)
        word = rng.choice(words)
        return ("field", word), [Item.__fields__.n, word]

    def term_of(prefix, key):
        if not isinstance(key, tuple):
            return key
        if key[0] == "composite":
            return kovrel.as_tag(*key[1:])
        if key[0] == "obj":
            return kovrel.as_tag(objects[prefix][key[1]])
        if key[0] == "enum":
            return getattr(colors, key[1])
        return [Item.__fields__.n, key[1]]

    for step in range(rounds):
        prefix = rng.choice(prefixes)
        obj = rng.choice(objects[prefix])
        key, value = random_tag(prefix)
        members = model[prefix].setdefault(key, set())
        tags = kovrel.tags(obj, passive=True) if rng.random() < 0.3 else kovrel.tags(obj)
        if rng.random() < 0.6:
            tags.add(value)
            members.add(obj.n)
        else:
            tags.remove(value)
            members.discard(obj.n)
        if rng.random() < 0.05:
            kovrel.commit()
        if rng.random() < 0.02:
            kovrel.commit()
            kovrel.close()
            kovrel._init(str(workspace))
            for p in prefixes:
                kovrel.open(p)
            objects = {p: sorted(kovrel.find(Item, prefix=p), key=lambda o: o.n) for p in prefixes}
        if rng.random() < 0.1 or step == rounds - 1:
            kovrel.commit()
            for p in prefixes:
                for key, expected in model[p].items():
                    # The class term keeps a query valid when its tag was
                    # first stored passively.
                    found_now = {o.n for o in kovrel.find(Item, term_of(p, key), prefix=p)}
                    assert found_now == expected, (step, p, key)


@pytest.mark.never_crash
def test_a_new_string_tag_survives_a_cancelled_composite_on_it(workspace):
    # One transaction adds the string as a tag, and as the key of a
    # composite that is then removed: the emptied nested index gives its
    # key back without freeing the string the plain tag now holds.
    kovrel.open("p")
    Item, _ = item_types()
    a = Item(1)
    kovrel.tags(a).add("keep")
    kovrel.commit()
    kovrel.tags(a).add("b", ("b", "b"))
    kovrel.tags(a).remove(("b", "b"))
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    assert found("b") == {1} and found(kovrel.as_tag("b", "b")) == set()


@pytest.mark.parametrize("stored", [False, True])
def test_opposite_changes_of_a_tag_in_one_transaction_end_as_the_last(workspace, stored):
    kovrel.open("p")
    Item, _ = item_types()
    a, b = Item(1), Item(2)
    kovrel.tags(a, b).add("keep")
    kovrel.tags(a).add(("d", "d"), "zz")
    if stored:
        kovrel.tags(b).add(("d", "d"), "zz")
    kovrel.commit()
    if stored:
        kovrel.tags(b).add("zz", ("d", "d"))
        kovrel.tags(b).remove("zz", ("d", "d"))
    else:
        kovrel.tags(b).remove("zz", ("d", "d"))
        kovrel.tags(b).add("zz", ("d", "d"))
    kovrel.commit()
    expected = {1} if stored else {1, 2}
    assert found("zz") == expected and found(kovrel.as_tag("d", "d")) == expected


@pytest.mark.never_crash
@pytest.mark.parametrize("mode", ["rw", "r"])
def test_enum_values_of_another_prefix_as_find_terms_never_create_the_enum(workspace, mode):
    # Whether the prefix searched holds the enum decides the answer; the
    # query itself writes nothing (its state number stays), also where the
    # prefix could be written.
    Item, _ = item_types()
    here = kovrel._make_enum("FindTermsHere", ["RED", "GREEN"])
    elsewhere = kovrel._make_enum("FindTermsElsewhere", ["RED", "GREEN"])
    kovrel.open("p1")
    a, b = Item(1), Item(2)
    kovrel.tags(a).add(here.RED, [Item.__fields__.n, here.GREEN])
    kovrel.tags(b).add("keep")
    kovrel.commit()
    kovrel.open("p2")
    Item(3)
    values = (here.RED, here.GREEN, elsewhere.RED)  # now values of p2
    kovrel.commit()
    if mode == "r":
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.open("p2")
        values = (here.RED, here.GREEN, elsewhere.RED)
        kovrel.open("p1", "r")
    state = kovrel.get_state_num("p1")
    field = Item.__fields__.n
    cases = [
        (values[0], {1}),
        ([field, values[1]], {1}),
        (values[2], set()),
        ([field, values[2]], set()),
        ([values[2], "keep"], {2}),
    ]
    for term, expected in cases:
        assert found(Item, term, prefix="p1") == expected, term
    kovrel.commit()
    assert kovrel.get_state_num("p1") == state
