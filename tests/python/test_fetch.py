# fetch and exists: objects by the text of their id, singletons by their
# type, what each refuses and answers for every kind of argument, and the
# data filter: an object the caller may not see is reported as missing by
# fetch and as absent by exists, per prefix.
import contextvars

import pytest

import kovrel
from helpers import memo, raised
from memo_models import Point, Point3, Root

MISSING = (RuntimeError, "Invalid UUID or object has been deleted")


@memo(singleton=True)
class Lonely:
    def __init__(self):
        self.v = 1


@memo(singleton=True, prefix="elsewhere")
class Remote:
    def __init__(self):
        self.v = "remote"


@memo(access_control=True)
class Secret:
    def __init__(self, ident, owner):
        self.ident = ident
        kovrel.tags(self).add(f"owner:{owner}")


@memo(access_control=True, singleton=True)
class SecretRoot:
    def __init__(self):
        kovrel.tags(self).add("owner:0")


def test_fetch_and_exists_by_id(p):
    point, point3 = Point(1, 2), Point3(1, 2, 3)
    gone = Point(9, 9)
    kovrel.commit()
    pid, p3id, gone_id = kovrel.uuid(point), kovrel.uuid(point3), kovrel.uuid(gone)
    kovrel.delete(gone)
    del gone
    kovrel.commit()
    # A text one character off names nothing, or something else: never the
    # object.
    for args, fetched, exists in [
        ((pid,), point, True),
        ((pid, Point), point, True),
        ((pid, None), point, True),
        # Type first, id second: read the other way round.
        ((Point, pid), point, True),
        ((p3id, Point3), point3, True),
        # A base class fetches; exists asks for the exact class.
        ((p3id, Point), point3, False),
        ((pid, Point3), (RuntimeError, "Object type mismatch"), False),
        # Another storage class than the id's.
        ((pid, type(kovrel.list())), (RuntimeError, "Object ID type mismatch"), False),
        ((pid, int), (RuntimeError, "Object ID type mismatch"), False),
        ((gone_id,), MISSING, False),
        (("junk",), (RuntimeError, "Invalid UUID: junk"), False),
        (("",), (RuntimeError, "Invalid UUID: "), False),
        ((pid.lower(),), (RuntimeError, "Invalid UUID: " + pid.lower()), False),
        ((pid + "A" * 40,), (RuntimeError, "Invalid UUID: " + pid + "A" * 40), False),
    ]:
        got = raised(lambda: kovrel.fetch(*args))
        assert got == (fetched if isinstance(fetched, tuple) else ("ok", fetched)), args
        assert kovrel.exists(*args) is exists, args
    # Keywords.
    assert kovrel.fetch(identifier=pid, expected_type=Point) is point
    assert kovrel.exists(identifier=p3id, expected_type=Point3) is True
    # Argument errors.
    for call in (kovrel.fetch, kovrel.exists):
        assert raised(lambda: call(pid, 5)) == (TypeError, "Invalid argument type: type")
        assert raised(lambda: call(pid, "text")) == (TypeError, "Invalid argument type: type")
        assert raised(lambda: call(5)) == (RuntimeError, "Invalid argument type")
        assert raised(lambda: call(b"bytes")) == (RuntimeError, "Invalid argument type")
        assert raised(lambda: call())[0] is TypeError
        assert raised(lambda: call("\ud800"))[0] is UnicodeEncodeError


def test_fetch_of_an_id_of_a_prefix_not_open_opens_it_read_only(workspace):
    kovrel.open("a")
    Root().item = Point(4, 5)
    ident = kovrel.uuid(Root().item)
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("other")
    assert kovrel.exists(ident)
    got = kovrel.fetch(ident)
    assert (got.x, got.y) == (4, 5)
    assert "a" not in [name for name, _ in kovrel._get_mutable_prefixes()]
    # An id of a prefix this root has no file of.
    kovrel.drop("a")
    for call in (kovrel.fetch, kovrel.exists):
        typ, text = raised(lambda: call(ident))
        assert typ is RuntimeError and text.startswith("Prefix: ") and text.endswith(" not found")


def test_singletons_by_type(p):
    for call, want in [
        (lambda: kovrel.fetch(Lonely), (RuntimeError, "Singleton instance does not exist")),
        (lambda: kovrel.fetch(Point), (RuntimeError, "Not a kovrel singleton type")),
        (lambda: kovrel.fetch(Lonely, Point), (RuntimeError, "Type mismatch")),
        (lambda: kovrel.fetch(int), (RuntimeError, "Memo type expected for: int")),
        (lambda: kovrel.fetch(Lonely, prefix="nowhere"), (RuntimeError, "Prefix: nowhere not found")),
        (lambda: kovrel.find_singleton(Lonely), ("ok", None)),
        (lambda: kovrel.find_singleton(Point), (RuntimeError, "Type is not a singleton: memo_models.Point")),
        (lambda: kovrel.find_singleton(5), (RuntimeError, "Invalid argument type")),
        (lambda: kovrel.find_singleton(), (RuntimeError, "Invalid argument type")),
    ]:
        assert raised(call) == want
    for args in [(Lonely,), (Point,), (int,), (Lonely, Point), (Lonely, None, "nowhere")]:
        assert kovrel.exists(*args) is False, args
    Point()  # the class of a non-singleton type made: still not a singleton
    assert raised(lambda: kovrel.fetch(Point)) == (RuntimeError, "Not a kovrel singleton type")
    lonely = Lonely()
    assert kovrel.fetch(Lonely) is lonely and kovrel.exists(Lonely) and kovrel.find_singleton(Lonely) is lonely
    assert kovrel.fetch(Lonely, object) is lonely and kovrel.exists(Lonely, object)
    assert kovrel.fetch(Lonely, prefix="p") is lonely and kovrel.find_singleton(Lonely, "p") is lonely
    # The declared prefix of the type.
    remote = Remote()
    assert kovrel.fetch(Remote) is remote and kovrel.exists(Remote) and remote.v == "remote"
    kovrel.commit()
    kovrel.delete(lonely)
    assert kovrel.exists(Lonely) is False and kovrel.find_singleton(Lonely) is None


def test_find_singleton_of_a_named_prefix_creates_it(workspace):
    kovrel.open("p")
    assert kovrel.find_singleton(Lonely, prefix="fresh") is None
    assert (workspace / "fresh.kvl").exists()
    assert "fresh" in [name for name, _ in kovrel._get_mutable_prefixes()]


@pytest.fixture
def var():
    variable = contextvars.ContextVar("filter")
    yield variable
    variable.set(None)


def test_hidden_objects_read_as_missing(p, var):
    secrets = [Secret(i, i % 2) for i in range(4)]
    root = SecretRoot()
    # Held by a root of their prefix only: loaded from storage below.
    Root().items = secrets + [Point()]
    kovrel.commit()
    ids = [kovrel.uuid(s) for s in secrets]
    root_id = kovrel.uuid(root)
    point_id = kovrel.uuid(Root().items[-1])
    del secrets, root
    kovrel.clear_cache()
    # No filter state for this prefix: every access-controlled object is
    # hidden, other objects are not.
    for ident in ids + [root_id]:
        assert raised(lambda: kovrel.fetch(ident)) == MISSING
        assert kovrel.exists(ident) is False
    assert raised(lambda: kovrel.fetch(SecretRoot)) == MISSING and kovrel.exists(SecretRoot) is False
    assert kovrel.find_singleton(SecretRoot) is None
    assert kovrel.exists(point_id)
    kovrel._init_data_filter(var, prefix="p", mode="RELEASE")
    # RELEASE without a predicate: hidden.
    assert raised(lambda: kovrel.fetch(ids[0])) == MISSING and not kovrel.exists(ids[0])
    var.set(kovrel.predicate("owner:0"))
    for i, ident in enumerate(ids):
        visible = i % 2 == 0
        assert kovrel.exists(ident) is visible
        assert kovrel.exists(ident, Secret) is visible
        got = raised(lambda: kovrel.fetch(ident))
        assert (got[0] == "ok" and got[1].ident == i) if visible else got == MISSING
        # An expected type is no way round the filter.
        got = raised(lambda: kovrel.fetch(ident, Secret))
        assert (got[0] == "ok") if visible else got == MISSING
    assert kovrel.fetch(SecretRoot) is kovrel.find_singleton(SecretRoot) and kovrel.exists(SecretRoot)
    var.set(kovrel.predicate("owner:1"))
    assert raised(lambda: kovrel.fetch(SecretRoot)) == MISSING and kovrel.find_singleton(SecretRoot) is None
    assert not kovrel.exists(SecretRoot)


def test_filter_of_another_prefix_hides_this_prefixs_objects(workspace, var):
    kovrel.open("p")
    Root().item = Secret(1, 0)
    ident = kovrel.uuid(Root().item)
    kovrel.commit()
    kovrel.open("q")
    kovrel._init_data_filter(var, prefix="q", mode="DEBUG")
    var.set(None)
    # The filter of q says nothing of who may see p's objects.
    assert raised(lambda: kovrel.fetch(ident)) == MISSING and kovrel.exists(ident) is False
    kovrel._init_data_filter(var, prefix="p", mode="DEBUG")
    assert kovrel.fetch(ident).ident == 1 and kovrel.exists(ident)
