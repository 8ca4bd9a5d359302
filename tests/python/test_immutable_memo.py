# Immutable and intern memo objects: staged in __init__, written lazily (or
# at once for singletons and instances referenced during __init__), refused
# changes once written, read back by a second process; intern instances of
# equal content share one stored instance; mutable objects holding immutable
# ones; and a randomized model of intern contents with equal-but-not-
# identical values, checked in a fresh process after each commit.
import gc
import random

import pytest

import kovrel
import memo_models as m
from helpers import memo, model_run


def written(obj):
    return "instance uuid=" in str(obj)


@pytest.mark.never_crash
def test_life_cycle_and_refused_changes(workspace, second):
    kovrel.open("p")
    f = m.Frozen(1)
    # Not written until it is stored somewhere; until then it reads and
    # takes sets like a new object.
    assert not written(f) and (f.a, f.b) == (1, "b")
    f.b = "c"
    root = m.Root("holder")
    root.frozen = f
    assert written(f) and root.frozen is f
    for change in (lambda: setattr(f, "a", 2), lambda: setattr(f, "new", 1), lambda: delattr(f, "a")):
        with pytest.raises(AttributeError) as info:
            change()
        assert str(info.value) == "Cannot modify an immutable memo object"
    assert (f.a, f.b, f.__dict__) == (1, "c", {"a": 1, "b": "c"})
    with pytest.raises(AttributeError):
        f.missing
    assert "__dict__" not in dir(f) and "a" in dir(f)

    # Referenced during its own __init__: written there, before its last set.
    @memo(immutable=True)
    class Announced:
        def __init__(self, holder):
            self.x = 1
            holder.latest = self
            self.y = 2

    with pytest.raises(AttributeError, match="Cannot modify an immutable memo object"):
        Announced(root)
    # A singleton is written at once, and found again.
    settings = m.Settings(7)
    assert written(settings) and m.Settings() is settings and settings.level == 7

    # Values the store cannot hold, and a failed __init__.
    with pytest.raises(AttributeError) as info:
        m.Frozen(object())
    assert str(info.value) == "Type unsupported by kovrel: object"
    half_made = []

    @memo(immutable=True)
    class Fragile:
        def __init__(self):
            half_made.append(self)
            self.v = 1
            raise ValueError("no luck")

    with pytest.raises(ValueError):
        Fragile()
    with pytest.raises(kovrel.ReferenceError, match="Memo instance expired"):
        half_made[0].v
    del half_made[:]

    # Refused while staged, before a field exists: the interpreter's own
    # descriptors, a class not found again by name, what cannot be embedded.
    staged = m.Frozen(2)
    refusals = [
        ("__dict__", {}, AttributeError, "attribute '__dict__' of 'memo_models.Frozen' objects is not writable"),
        ("__class__", m.Point, TypeError,
         "__class__ assignment: 'memo_models.Point' object layout differs from 'memo_models.Frozen'"),
        ("kind", type(None), TypeError,
         "Cannot store class builtins.NoneType: it cannot be found again by its module and qualified name"),
        ("items", [1, object()], AttributeError, "Unsupported embedded Python object type: object"),
        ("pair", (1, int), AttributeError, "Unsupported embedded Python object type: type"),
    ]
    for name, value, error, text in refusals:
        with pytest.raises(error) as info:
            setattr(staged, name, value)
        assert str(info.value) == text
        if not name.startswith("__"):
            with pytest.raises(AttributeError):
                getattr(m.Frozen(3), name)
    assert kovrel.materialized(staged).__dict__ == {"a": 2, "b": "b"}

    # A staged deletion, and one of what was never set.
    @memo(immutable=True)
    class Pruned:
        def __init__(self):
            self.keep = 1
            self.drop = 2
            del self.drop

    pruned = Pruned()
    assert pruned.__dict__ == {"keep": 1}
    assert kovrel.materialized(pruned).__dict__ == {"keep": 1}
    with pytest.raises(AttributeError, match="Attribute not found: nothing"):
        del m.Frozen(1).nothing

    # An immutable object holding a mutable one, and one of another prefix
    # (held weakly).
    root.holding = m.Frozen(m.Point(3, 4), None)
    kovrel.open("q")
    other = kovrel.materialized(m.Point(5, 6))
    kovrel.open("p")
    root.weakly = m.Frozen(other)
    assert root.weakly.a is other

    # set_prefix moves a new instance before anything is staged.
    @memo(immutable=True)
    class Moved:
        def __init__(self, where, late=False):
            if late:
                self.x = 0
            kovrel.set_prefix(self, where)
            self.x = 1

    moved = Moved("q")
    with pytest.raises(AttributeError, match="Immutable memo objects cannot be referenced across prefixes"):
        root.moved = moved
    kovrel.open("q")
    # Small enough to be written inside its holder: it reads as a view of it.
    held = kovrel.materialized(m.Frozen(moved)).a
    assert held == moved and held.x == moved.x == 1 and isinstance(moved, Moved)
    kovrel.open("p")
    with pytest.raises(RuntimeError, match="set_prefix failed: must be called before initializing any object"):
        Moved("q", late=True)
    with pytest.raises(RuntimeError, match="set_prefix failed: object already initialized"):
        kovrel.set_prefix(kovrel.materialized(Moved("q")), "p")

    # An instance cannot hold itself.
    @memo(immutable=True)
    class Selfish:
        def __init__(self):
            self.me = self

    with pytest.raises(AttributeError) as info:
        Selfish()
    assert str(info.value) == "An immutable memo object cannot refer to itself"
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        root = m.Root()
        f = root.frozen
        print(type(f).__name__, f.a, f.b, m.Settings().level, root.holding.a.norm1(), root.holding.b)
        try:
            f.a = 5
        except AttributeError as e:
            print(e)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    lines = read.stdout.splitlines()
    assert lines == ["Frozen 1 c 7 7 None", "Cannot modify an immutable memo object"]


@pytest.mark.never_crash
def test_intern_instances_share_one_stored_instance(workspace, second):
    kovrel.open("p")
    root = m.Root()
    first, again = m.Key("a", 1), m.Key("a", 1)
    assert first is not again and not written(first)
    root.k1 = first
    root.k2 = again
    # The second is bound to the first's stored instance.
    assert root.k1 is root.k2 and str(first) == str(again) and again.name == "a"
    assert kovrel.materialized(m.Key("a", 1)) is root.k1
    # Equal-but-not-identical values are different contents.
    variants = [m.Key("a", 1.0), m.Key("a", True), m.Key(b"a", 1), m.Key("a", 0.0), m.Key("a", -0.0),
                m.Key("a"), m.Key("a", False), m.Key("a", 0)]
    texts = {str(kovrel.materialized(v)) for v in variants} | {str(first)}
    assert len(texts) == len(variants) + 1
    # Contents that hold references compare by the referenced contents.
    pair = kovrel.materialized(m.KeyPair(m.Key("x"), m.Key("y")))
    assert kovrel.materialized(m.KeyPair(m.Key("x"), m.Key("y"))) is pair
    assert kovrel.materialized(m.KeyPair(m.Key("y"), m.Key("x"))) is not pair
    root.pair = pair
    # Intern contents hold intern instances only.
    for value, text in ((m.Point(), "intern object reference must point to an immutable memo object"),
                        (m.Frozen(1), "intern object reference must point to an intern memo class")):
        with pytest.raises(AttributeError) as info:
            m.KeyPair(value, None)
        assert str(info.value) == text
    kovrel.commit()
    del first, again, variants, pair, root
    kovrel.close()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p")
        root = m.Root()
        print(root.k1 is root.k2, root.k1.n, root.pair.left.name, root.pair.right.name)
        # A new equal instance made by another process is the stored one.
        print(str(kovrel.materialized(m.Key("a", 1))) == str(root.k1))
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split() == ["True", "1", "x", "y", "True"]


@pytest.mark.never_crash
def test_mutable_objects_hold_immutable_ones(workspace, second):
    kovrel.open("p")
    root = m.Root()
    bag = m.Bag(1, [("f", m.Frozen(1)), ("k", m.Key("k", 1))])
    bag.g = m.Frozen(2, "two")
    root.bag = bag
    root.bag.f2 = bag.f
    # Replaced and deleted references let go of theirs.
    bag.g = m.Frozen(3)
    del bag.k
    bag.k2 = m.Key("k", 1)
    # An instance of another prefix is not referenced.
    kovrel.open("q")
    elsewhere = kovrel.materialized(m.Frozen(9))
    kovrel.open("p")
    with pytest.raises(AttributeError, match="Immutable memo objects cannot be referenced across prefixes"):
        bag.x = elsewhere
    assert not hasattr(bag, "x") or bag.x is None
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        bag = m.Root().bag
        print(bag.f.a, bag.f2 is bag.f, bag.g.a, bag.g.b, bag.k2.name, hasattr(bag, "k"))
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split() == ["1", "True", "3", "b", "k", "False"]


@pytest.mark.never_crash
def test_migrations_of_a_stored_immutable_singleton(workspace):
    def profile(migrations=None):
        class Profile:
            def __init__(self, full=True):
                self.name = "old"
                if full:
                    self.email = ""

        return kovrel._wrap_memo_type(Profile, singleton=True, immutable=True, py_init_vars=["name", "email"],
                                      py_migrations=migrations)

    def reopen():
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.open("p")

    kovrel.open("p")
    stored = str(profile()(full=False))
    kovrel.commit()
    reopen()
    # A migration that only reads runs once per load; the instance is the
    # stored one, still without the variable.
    seen = []
    Reading = profile([(lambda p: seen.append(p.name), ["email"]), (seen.append, ["name"])])
    p = Reading()
    assert (seen, str(p), p.email) == (["old"], stored, None)
    assert Reading() is p and seen == ["old"]
    del p
    reopen()
    # A written immutable instance takes no migrated value: the load fails
    # with the refusal, and the stored instance is unchanged.

    def add_email(p):
        p.email = p.name + "@example"

    with pytest.raises(AttributeError) as info:
        profile([(add_email, ["email"])])()
    assert str(info.value) == "Cannot modify an immutable memo object"
    kovrel.commit()
    reopen()
    p = profile()()
    assert (str(p), p.name, p.email, p.__dict__) == (stored, "old", None, {"name": "old"})
    kovrel.commit()


@pytest.mark.never_crash
def test_intern_equal_to_an_embedded_copy_stands_for_it(workspace, second):
    kovrel.open("p")
    root = m.Root()
    # One Key is written inside the tuple of its holder, the other inside
    # its holder directly (a small new immutable child is embedded).
    root.holder = m.Frozen((m.Key("e", 1),))
    root.direct = m.Frozen(m.Key("f", 2))
    kovrel.commit()
    stored_e, stored_f = root.holder.a[0], root.direct.a
    assert not written(stored_f) and stored_f.name == "f"

    # materialized() gives the embedded copy's view, and the duplicate
    # becomes a view of the same bytes in place, its hash kept.
    dup = m.Key("e", 1)
    held = {dup}
    got = kovrel.materialized(dup)
    assert got == stored_e and dup == stored_e and dup in held and got in held
    assert hash(dup) == hash(got) == hash(stored_e)
    assert isinstance(dup, m.Key) and (dup.name, dup.n) == ("e", 1)
    with pytest.raises(AttributeError, match="Cannot modify an embedded immutable memo object"):
        dup.n = 3

    # Written inside its own __init__: the rest of it meets a view, and a
    # failing __init__ leaves the view as it is.
    @memo(immutable=True, intern=True)
    class Early:
        def __init__(self, name, write=False, fail=False):
            self.name = name
            if write:
                kovrel.materialized(self)
            if fail:
                raise ValueError("after")
            if write:
                self.late = 1

    root.early = m.Frozen((Early("x"),))
    with pytest.raises(AttributeError, match="Cannot modify an embedded immutable memo object"):
        Early("x", write=True)
    with pytest.raises(ValueError, match="after"):
        Early("x", write=True, fail=True)
    gc.collect()
    assert root.early.a[0].name == "x"

    # Assigned to a mutable object, or added to a collection: referred to by
    # its place in the holder.
    root.k = m.Key("e", 1)
    root.items = kovrel.list([m.Key("f", 2), m.Key("g", 3)])
    assert root.k == stored_e and root.items[0] == stored_f
    assert written(root.items[1]) and root.items[1].name == "g"
    # The holder lives on while its copy is referred to.
    del root.holder, root.direct
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        root = m.Root()
        print(root.k.name, root.k.n, root.items[0].name, root.items[1].name, hasattr(root, "holder"))
        print(kovrel.get_type_stats(m.Key)["content_index"]["size"])
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split() == ["e", "1", "f", "g", "False", "3"]

    # Once nothing refers to the copies (views hold their holder), an equal
    # instance is written anew.
    del root.k, root.items, stored_e, stored_f, dup, got, held
    gc.collect()
    kovrel.commit()
    again = kovrel.materialized(m.Key("e", 1))
    assert written(again) and again.name == "e"
    kovrel.commit()


# A class whose kind a later run changes: the scripts declare it in
# __main__, so that every run finds the same stored class.
KIND_SCRIPT = """
    import kovrel, sys
    from helpers import memo
    kovrel.open("p")

    @memo(singleton=True)
    class Holder:
        pass

    @memo(OPTIONS)
    class Thing:
        def __init__(self, a):
            self.a = a

    holder = Holder()
    if sys.argv[1:] == ["write"]:
        holder.t = Thing("stored")
        kovrel.commit()
    for make in (lambda: holder.t, lambda: Thing("new")):
        try:
            print("ok", make().a)
        except RuntimeError as e:
            print("refused", e)
    kovrel.close()
"""


@pytest.mark.never_crash
@pytest.mark.parametrize("stored, declared, flag", [
    ("", "immutable=True", "immutable"),
    ("immutable=True", "", "immutable"),
    ("immutable=True", "immutable=True, intern=True", "intern"),
    ("immutable=True, intern=True", "immutable=True", "intern"),
])
def test_a_class_keeps_its_kind_in_later_runs(workspace, second, stored, declared, flag):
    def run(options, *args):
        done = second.run(KIND_SCRIPT.replace("OPTIONS", options), args=args)
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()

    assert run(stored, "write") == ["ok stored", "ok new"]
    # Reading a stored object and making a new one with the other kind are
    # both refused.
    refusal = f"refused Cannot change {flag} flag after memo class materialization: __main__.Thing"
    assert run(declared) == [refusal, refusal]
    # The stored object is unharmed.
    assert run(stored) == ["ok stored", "ok new"]


UNDECLARED_SCRIPT = """
    import kovrel, sys
    from helpers import memo
    kovrel.open("p")

    @memo(singleton=True)
    class Holder:
        pass

    if sys.argv[1:] == ["write"]:
        @memo(immutable=True)
        class Frozen:
            def __init__(self, a):
                self.a = a

        @memo
        class Point:
            def __init__(self, x, y):
                self.x = x
                self.y = y

        Holder().frozen = Frozen("stored")
        Holder().point = Point(3, 4)
        kovrel.commit()
    else:
        @memo(id="larvik-ateliers/kovrel/MemoBase")
        class MemoBase:
            pass

        holder = Holder()
        point = holder.point
        print(type(point).__name__, point.x, point.y)
        for read in (lambda: holder.frozen, lambda: kovrel.getattr_as(holder, "frozen", MemoBase)):
            try:
                print("read", type(read()).__name__)
            except RuntimeError as e:
                print("refused", e)
    kovrel.close()
"""


@pytest.mark.never_crash
def test_an_immutable_object_of_an_undeclared_class_is_not_read_as_the_memo_base(workspace, second):
    written = second.run(UNDECLARED_SCRIPT, args=["write"])
    assert written.returncode == 0, written.stderr
    # A process that declares the memo base type but not the stored classes:
    # the mutable object reads as the memo base, the immutable one is
    # refused (the memo base is a mutable type).
    read = second.run(UNDECLARED_SCRIPT)
    assert read.returncode == 0, read.stderr
    text = ("refused Cannot load an immutable object of class __main__.Frozen as __main__.MemoBase, "
            "a mutable memo type: declare the class to read its objects")
    assert read.stdout.splitlines() == ["MemoBase 3 4", text, text]


NAMES = ["a", "b", b"a", "", "ü" * 20]
NUMBERS = [None, True, False, 0, 1, -1, 1.0, 0.0, -0.0, 2**63 - 1, -(2**63), "1", b"1"]
SLOTS = [f"s{i}" for i in range(8)]


def random_key(rng, depth=0):
    if depth < 2 and rng.random() < 0.3:
        note = rng.choice([None, 1, "n"])
        return m.KeyPair(random_key(rng, depth + 1), random_key(rng, depth + 1), note)
    return m.Key(rng.choice(NAMES), rng.choice(NUMBERS))


READER = """
    import kovrel, sys
    import memo_models as m
    kovrel.open("p", "r")
    root = m.Root()
    for slot in sys.argv[1:]:
        value = getattr(root, slot, None)
        if value is None:
            print(slot, "-", "-")
        else:
            print(slot, kovrel.get_address(value), repr(m.intern_canon(value)))
    kovrel.close()
"""


def check_identities(model, objects):
    """Equal contents: one stored instance; unequal ones: different."""
    by_content = {}
    for slot, canon in model.items():
        by_content.setdefault(canon, set()).add(objects[slot])
    assert all(len(ids) == 1 for ids in by_content.values())
    assert len({next(iter(ids)) for ids in by_content.values()}) == len(by_content)


@pytest.mark.never_crash
def test_randomized_intern_model(workspace, second):
    # A failure names the step and slot; the seed is printed (captured
    # output) by model_run.
    rng, rounds = model_run(60)
    kovrel.open("p")
    root = m.Root()
    model = {}  # slot -> canonical content
    for step in range(rounds):
        slot = rng.choice(SLOTS)
        if slot in model and rng.random() < 0.2:
            delattr(root, slot)
            del model[slot]
        else:
            value = random_key(rng)
            model[slot] = m.intern_canon(value)
            # Materialized first or on the store, at random.
            setattr(root, slot, kovrel.materialized(value) if rng.random() < 0.5 else value)
            del value
        # In this process: one stored instance per content (a copy embedded
        # in another reads as a view of it), one Python object per instance
        # stored on its own.
        values = {slot: getattr(root, slot) for slot in model}
        check_identities(model, {slot: kovrel.get_address(value) for slot, value in values.items()})
        own = [slot for slot, value in values.items() if written(value)]
        check_identities({slot: model[slot] for slot in own}, {slot: id(values[slot]) for slot in own})
        del values
        for slot, canon in model.items():
            assert m.intern_canon(getattr(root, slot)) == canon, (step, slot)
        if step % 7 == 6:
            kovrel.commit()
            gc.collect()
            read = second.run(READER.replace("sys.argv[1:]", repr(SLOTS)))
            assert read.returncode == 0, (step, read.stderr)
            seen = {}
            for line in read.stdout.splitlines():
                slot, address, canon = line.split(" ", 2)
                if slot in model:
                    assert canon == repr(model[slot]), (step, slot)
                    seen[slot] = address
                else:
                    assert address == "-", (step, slot)
            check_identities(model, seen)
            if rng.random() < 0.4:
                # Reopened here: every Python object let go first.
                del root
                kovrel.close()
                gc.collect()
                kovrel._init(str(workspace))
                kovrel.open("p")
                root = m.Root()
