# The life cycle of memo objects: creation in the current, fixed or moved-to
# prefix, materialisation after __init__, failed initialisers, singletons
# (with dynamic prefixes and migrations), materialized and is_memo, and what
# a second process reads after a commit.
import gc

import pytest

import kovrel
from helpers import memo


@pytest.mark.never_crash
def test_failed_initialiser_leaves_an_expired_object(workspace):
    kovrel.open("p")
    half_made = []

    @memo
    class Fragile:
        def __init__(self, fail):
            half_made.append(self)
            self.text = "staged " * 20
            if fail:
                raise ValueError("no luck")

    good = Fragile(False)
    with pytest.raises(ValueError, match="no luck"):
        Fragile(True)
    failed = half_made[1]
    for read in (lambda: failed.text, lambda: failed.__dict__, lambda: setattr(failed, "x", 1)):
        with pytest.raises(kovrel.ReferenceError) as info:
            read()
        assert str(info.value) == "Memo instance expired"
    assert str(failed) == f"<{__name__}.Fragile (uninitialized)>"
    assert good.text == "staged " * 20
    del failed, half_made[1]
    gc.collect()
    kovrel.commit()


@pytest.mark.never_crash
def test_read_only_current_prefix_and_set_prefix_to_a_writable_one(workspace):
    kovrel.open("ro")
    kovrel.open("w")
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("w")
    kovrel.open("ro", "r")
    assert kovrel._get_current_prefix()[0] == "ro"

    @memo
    class Stays:
        def __init__(self):
            self.v = 1

    @memo
    class Moves:
        def __init__(self):
            kovrel.set_prefix(self, "w")
            self.v = 2

    with pytest.raises(AttributeError) as info:
        Stays()
    assert str(info.value) == "Unable to update the read-only prefix: ro"
    m = Moves()
    assert m.v == 2
    kovrel.commit("w")


@pytest.mark.never_crash
def test_singletons(workspace):
    kovrel.open("p")
    calls = []

    @memo(singleton=True)
    class Settings:
        def __init__(self, v=0):
            calls.append(v)
            self.v = v

    a = Settings(1)
    b = Settings(2)
    assert a is b and calls == [1] and b.v == 1
    del a, b
    kovrel.commit()
    gc.collect()
    assert Settings(3).v == 1 and calls == [1]

    @memo(singleton=True, py_dyn_prefix=lambda name, v=0: name)
    class PerPrefix:
        def __init__(self, name, v=0):
            self.name = name
            self.v = v

    x1 = PerPrefix("x", 1)
    y = PerPrefix("y", 2)
    x2 = PerPrefix("x", 3)
    assert x1 is x2 and x1 is not y
    assert (x2.name, x2.v, y.name, y.v) == ("x", 1, "y", 2)
    assert (workspace / "x.kvl").exists() and (workspace / "y.kvl").exists()

    def choose(*args):
        raise KeyError("no prefix for this")

    @memo(singleton=True, py_dyn_prefix=choose)
    class Unplaced:
        pass

    with pytest.raises(KeyError):
        Unplaced()
    assert sorted(p.name for p in workspace.iterdir() if p.suffix == ".kvl") == ["p.kvl", "x.kvl", "y.kvl"]
    kovrel.commit()


@pytest.mark.never_crash
def test_migration_runs_once_for_a_stored_singleton(workspace, second):
    write = second.run("""
        import kovrel
        from helpers import memo
        kovrel.open("p")
        @memo(singleton=True)
        class Profile:
            def __init__(self):
                self.name = "old"
        Profile()
        kovrel.commit()
        kovrel.close()
    """)
    assert write.returncode == 0, write.stderr
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    runs = []

    def add_email(profile):
        runs.append(profile.name)
        profile.email = profile.name + "@example"

    def never(profile):
        raise AssertionError("the variable is there")

    @memo(singleton=True, py_init_vars=["name", "email"], py_migrations=[(add_email, ["email"]), (never, ["name"])])
    class Profile:
        # Found by the name the second process gave it.
        __module__ = "__main__"

        def __init__(self):
            self.name = "new"
            self.email = ""

    p = Profile()
    assert (runs, p.email) == (["old"], "old@example")
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    assert Profile().email == "old@example" and runs == ["old"]


@pytest.mark.never_crash
def test_materialization_points(workspace):
    kovrel.open("p")
    texts = []

    @memo
    class Early:
        def __init__(self):
            assert kovrel.materialized(self) is self
            texts.append(str(self))
            self.v = 1

    @memo
    class Base:
        def __init__(self, a):
            self.a = a

    @memo
    class Derived(Base):
        def __init__(self, a, b):
            Base.__init__(self, a)
            texts.append(str(self))
            self.b = b

    e = Early()
    assert texts[0] == str(e) and "instance uuid=" in texts[0] and e.v == 1
    d = Derived(1, 2)
    assert texts[1].endswith("(uninitialized)>") and (d.a, d.b) == (1, 2)
    assert kovrel.materialized(d) is d
    for plain in (None, 5, "x", Base):
        assert kovrel.materialized(plain) is plain
    with pytest.raises(TypeError) as info:
        kovrel.materialized()
    assert str(info.value) == "materialized requires exactly 1 argument"
    kovrel.commit()


@pytest.mark.never_crash
def test_is_memo(workspace):
    kovrel.open("p")

    @memo
    class M:
        pass

    class Plain:
        pass

    table = [(M, True), (M(), True), (Plain, False), (Plain(), False), (None, False), (5, False), (type, False)]
    for value, expected in table:
        assert kovrel.is_memo(value) is expected
    for args in ((), (1, 2)):
        with pytest.raises(TypeError) as info:
            kovrel.is_memo(*args)
        assert str(info.value) == "is_memo requires 1 argument"


@pytest.mark.never_crash
def test_init_that_calls_the_module_does_not_deadlock(workspace):
    kovrel.open("p")

    @memo
    class Leaf:
        def __init__(self, v):
            self.v = v

    @memo
    class Tree:
        def __init__(self):
            self.left = Leaf(1)
            self.right = kovrel.materialized(Leaf(2))
            self.state = kovrel.get_state_num("p")
            self.name = kovrel._get_current_prefix()[0]
            self.flag = kovrel.is_memo(self.left)

    t = Tree()
    assert (t.left.v, t.right.v, t.name, t.flag) == (1, 2, "p", True)
    kovrel.commit()


@pytest.mark.never_crash
def test_objects_read_back_in_a_second_process(workspace, second):
    import memo_models as m

    kovrel.open("shared")
    root = m.Root("first")
    root.origin = m.Point(1, -2)
    root.corner = m.Point3(3, 4, 5)
    root.values = None
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        print(root.title, root.count, root.origin.x, root.origin.y, root.origin.norm1(),
              type(root.corner).__name__, root.corner.z, root.corner.norm1(), root.values)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split() == ["first", "0", "1", "-2", "3", "Point3", "5", "7", "None"]

    # A writer that exits without commit leaves what it set readable.
    kovrel.close()
    write = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        root.count = 41
        root.extra = m.Point(9, 9)
    """)
    assert write.returncode == 0, write.stderr
    kovrel._init(str(workspace))
    kovrel.open("shared", "r")
    root = m.Root()
    assert (root.count, root.extra.norm1(), root.origin.x) == (41, 18, 1)


@pytest.mark.never_crash
def test_object_of_a_closed_prefix(workspace):
    kovrel.open("p")

    @memo
    class Note:
        def __init__(self):
            self.v = 1

    kovrel.open("gone")
    n = Note()
    kovrel.commit()
    kovrel.close("gone")
    for call in (lambda: n.v, lambda: setattr(n, "v", 2), lambda: n.__dict__, lambda: str(n)):
        with pytest.raises((RuntimeError, AttributeError)) as info:
            call()
        assert str(info.value) == "Object is no longer accessible"


@pytest.mark.never_crash
def test_where_new_objects_go(no_workspace, tmp_path):
    @memo
    class Anywhere:
        pass

    @memo(prefix="fixed")
    class Fixed:
        def __init__(self):
            self.v = "fixed"

    with pytest.raises(RuntimeError) as info:
        Anywhere()
    assert str(info.value) == "kovrel not initialized"
    kovrel._init(str(tmp_path))
    with pytest.raises(RuntimeError) as info:
        Anywhere()
    assert str(info.value) == "kovrel: no default prefix exists"
    # A fixed prefix is opened for writing by the first instance.
    f = Fixed()
    assert (tmp_path / "fixed.kvl").exists() and f.v == "fixed"
    kovrel.open("p")
    assert Fixed().v == "fixed" and kovrel._get_current_prefix()[0] == "p"
    kovrel.commit()
    # Closed or dropped, the fixed prefix is opened for writing again by the
    # next instance, as by the first.
    kovrel.close("fixed")
    Fixed().v = "after close"
    assert "fixed" in [name for name, _ in kovrel._get_mutable_prefixes()]
    kovrel.drop("fixed")
    assert not (tmp_path / "fixed.kvl").exists()
    assert Fixed().v == "fixed" and (tmp_path / "fixed.kvl").exists()
    kovrel.commit()
