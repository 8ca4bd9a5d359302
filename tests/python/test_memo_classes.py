# Memo class decoration: refusals with their texts, what the memo type keeps
# of the user's class, the layout it refuses, and set_prefix.
import gc
import sys
import weakref

import pytest

import kovrel
from helpers import memo


def plain_class(name="Plain", module=__name__, bases=(), **attrs):
    return type(name, bases, dict(attrs, __module__=module))


def migrate(obj):
    pass


@pytest.mark.never_crash
def test_decoration_refusals(no_workspace):
    P = plain_class
    cases = [
        (lambda: kovrel._wrap_memo_type(plain_class(module="no_such_module_here")), RuntimeError,
         "Type related module not found: Plain"),
        (lambda: kovrel._wrap_memo_type(5), TypeError, "Argument must be a type"),
        (lambda: kovrel._wrap_memo_type(P(), py_init_vars="x"), TypeError, "Expected list of strings"),
        (lambda: kovrel._wrap_memo_type(P(), py_init_vars=["x", 1]), TypeError, "Expected list of strings"),
        (lambda: kovrel._wrap_memo_type(P(), py_dyn_prefix=5), TypeError, "Expected callable: py_dyn_prefix"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=(migrate, ["x"])), RuntimeError,
         "Expected list of tuples"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=[(migrate,)]), RuntimeError, "Expected list of tuples"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=[(migrate, "x")]), RuntimeError,
         "Expected list of tuples"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=[(5, ["x"])]), RuntimeError, "Expected list of tuples"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=[(migrate, ["x", 3])]), RuntimeError,
         "Expected list of strings"),
        (lambda: kovrel._wrap_memo_type(P(), py_migrations=[(migrate, ["v"]), (migrate, ["w", "v"])]), RuntimeError,
         "Duplicate migration for variable: v"),
        (lambda: kovrel._wrap_memo_type(P(), intern=True), RuntimeError, "intern=True requires immutable=True"),
        (lambda: kovrel._wrap_memo_type(P(), prefix="../out"), RuntimeError, "Invalid prefix name: '../out"),
        (lambda: kovrel._wrap_memo_type(P(), prefix="/"), RuntimeError, "Invalid prefix name: '/"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == text
    # Accepted forms of the same options.
    kovrel._wrap_memo_type(P(), py_migrations=[(migrate, ["v"])], py_init_vars=["v"], py_dyn_prefix=None)
    kovrel._wrap_memo_type(P(), immutable=True, intern=True)
    kovrel._wrap_memo_type(P(), prefix="/sub/p", py_migrations=None)


@pytest.mark.never_crash
def test_protect_fields_under_a_protected_base(no_workspace):
    Base = kovrel._wrap_memo_type(plain_class("Guarded"), protect_fields=True)
    with pytest.raises(RuntimeError) as info:
        kovrel._wrap_memo_type(plain_class("Open", bases=(Base,)), protect_fields=False)
    assert str(info.value) == "Cannot set protect_fields=False on a class derived from a protect_fields base class"
    kovrel._wrap_memo_type(plain_class("Quiet", bases=(Base,)))
    kovrel._wrap_memo_type(plain_class("Loud", bases=(Base,)), protect_fields=True)


@pytest.mark.never_crash
def test_layouts_that_would_share_the_payload_are_refused(workspace):
    kovrel.open("p")

    class Slotted:
        __slots__ = ("a", "b")

    class FromDict(dict):
        pass

    class FromList(list):
        pass

    for cls in (Slotted, FromDict, FromList):
        with pytest.raises(TypeError) as info:
            kovrel._wrap_memo_type(cls)
        assert "cannot keep instance data of its own" in str(info.value)

    @memo
    class Plain:
        def __init__(self, i):
            self.i = i
            self.s = "x" * i

    @memo
    class Child(Plain):
        pass

    objects = [Plain(i) for i in range(200)] + [Child(i) for i in range(50)]
    gc.collect()
    assert [o.i for o in objects] == list(range(200)) + list(range(50))
    assert all(o.s == "x" * o.i for o in objects)
    with pytest.raises(TypeError):
        weakref.ref(objects[0])
    with pytest.raises(AttributeError):
        objects[0].__weakref__

    # A plain subclass of a memo class is no memo class of its own.
    class Loose(Plain):
        pass

    with pytest.raises(RuntimeError) as info:
        Loose(1)
    assert str(info.value) == "Not a registered memo type: Loose"
    del objects
    gc.collect()
    kovrel.commit()


@pytest.mark.never_crash
def test_memo_type_keeps_the_users_names(workspace):
    kovrel.open("p")

    class Thing:
        """A thing."""
        label = "plain"

        def __init__(self, v):
            self.v = v

        def __repr__(self):
            return f"Thing({self.v!r})"

    Memo = kovrel._wrap_memo_type(Thing)
    assert Memo is not Thing
    assert (Memo.__name__, Memo.__module__, Memo.__bases__) == ("Thing", __name__, (Thing,))
    assert Memo.__doc__ == "A thing." and Memo.label == "plain"
    assert getattr(sys.modules[__name__], f"{__name__}.Thing") is Memo
    assert Memo.__fields__ is not None and type(Memo.__fields__) is kovrel.types.__dict__["kovrel.ClassFields"]
    assert Memo.__init__ is Thing.__dict__["__init__"]
    t = Memo(3)
    assert repr(t) == "Thing(3)"
    assert str(t).startswith(f"<{__name__}.Thing instance uuid=") and str(t).endswith(">")
    # Plain instances of the user's class keep the default text.
    plain = Thing(4)
    assert str(plain) == "Thing(4)"
    assert str(plain_class("Bare")()).startswith(f"<{__name__}.Bare object at ")
    seen = []

    @memo
    class Early:
        def __init__(self):
            seen.append(str(self))

    Early()
    assert seen == [f"<{__name__}.Early (uninitialized)>"]


@pytest.mark.never_crash
def test_set_prefix(workspace):
    kovrel.open("p")
    assert kovrel.set_prefix(None, "p") == "p"
    assert kovrel.set_prefix(None) is None
    assert kovrel.set_prefix(None, None) is None
    with pytest.raises(TypeError) as info:
        kovrel.set_prefix(1)
    assert str(info.value) == "Invalid object type"

    @memo
    class Mover:
        def __init__(self, to, late=False):
            if not late:
                assert kovrel.set_prefix(self, to) == to
            self.v = to
            if late:
                kovrel.set_prefix(self, to)

    m = Mover("elsewhere")
    assert (workspace / "elsewhere.kvl").exists()
    assert kovrel._get_current_prefix()[0] == "p"
    assert m.v == "elsewhere"
    with pytest.raises(RuntimeError) as info:
        Mover("third", late=True)
    assert str(info.value) == "set_prefix failed: must be called before initializing any object members"

    @memo
    class Fixed:
        def __init__(self):
            kovrel.materialized(self)
            kovrel.set_prefix(self, "q")

    with pytest.raises(RuntimeError) as info:
        Fixed()
    assert str(info.value) == "set_prefix failed: object already initialized"

    @memo(singleton=True)
    class Single:
        def __init__(self):
            assert kovrel.set_prefix(self, "r") == "r"
            self.v = 1

    s = Single()
    assert not (workspace / "r.kvl").exists()
    for target in ("q", None):
        with pytest.raises(TypeError) as info:
            kovrel.set_prefix(s, target)
        assert str(info.value) == "Unable to change scope of an existing singleton instance"
    kovrel.commit()


@pytest.mark.never_crash
def test_set_prefix_into_a_prefix_holding_the_singleton_loads_it(workspace):
    caught = []

    def make(singleton):
        class Config:
            def __init__(self, to=None, v=None):
                if to:
                    try:
                        kovrel.set_prefix(self, to)
                    except kovrel.BadPrefixError as e:
                        caught.append(e.args)
                        raise
                self.v = v
        return kovrel._wrap_memo_type(Config, singleton=singleton)

    # A stored singleton of the class in "home" (made when the class was
    # decorated as a singleton).
    kovrel.open("home")
    home_uuid = kovrel._get_current_prefix()[1]
    stored = make(True)(v="stored")
    kovrel.open("p")
    Config = make(False)
    c = Config("home", v="new")
    assert caught == [(home_uuid,)]
    assert c.v == "stored"
    assert str(c) == str(stored)
    kovrel.commit()
