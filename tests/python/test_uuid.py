# Naming objects and listing what a workspace holds: uuid, _get_memo_classes,
# _get_prefixes, _get_prefix_of, and classes reached from their ids
# (kovrel.Class), also for a class this process never defined.
import pytest

import kovrel
from helpers import memo, raised
from memo_models import Point, Root

SEEN = []


@memo
class Selfish:
    def __init__(self):
        # Written by uuid itself, inside its own initialiser.
        self.me = kovrel.uuid(self)
        SEEN.append(self.me)


@memo(prefix="fixed")
class Fixed:
    def __init__(self):
        self.v = 1


def test_uuid_of_objects_and_queries(p):
    root = Root()
    root.pt = Point(1, 2)
    selfish = Selfish()
    assert SEEN[-1] == selfish.me == kovrel.uuid(selfish)
    assert kovrel.fetch(selfish.me) is selfish
    for obj in (root, root.pt):
        assert kovrel.fetch(kovrel.uuid(obj)) is obj
    assert len({kovrel.uuid(root), kovrel.uuid(root.pt), selfish.me}) == 3
    kovrel.commit()
    query = kovrel.find(Point)
    text = kovrel.uuid(query)
    assert len(text) == 52 and text == kovrel.uuid(kovrel.find(Point))
    assert kovrel.uuid(query[0:1]) != text and len(kovrel.uuid(query[0:1])) == 52
    assert kovrel.uuid(kovrel.find(Root)) != text
    for value in ([], {}, 5, "text", kovrel.list(), Point, kovrel._get_memo_classes()[0] and
                  kovrel.fetch(kovrel._get_memo_classes()[0][2])):
        typ, message = raised(lambda: kovrel.uuid(value))
        assert typ is RuntimeError and message.startswith("Unable to generate UUID for: ") and \
            message.endswith(" type"), (value, message)
    assert raised(lambda: kovrel.uuid([])) == (RuntimeError, "Unable to generate UUID for: list type")
    for args in ((), (root, root)):
        assert raised(lambda: kovrel.uuid(*args)) == (TypeError, "Invalid number of arguments")


def test_get_memo_classes(workspace):
    assert raised(lambda: kovrel._get_memo_classes()) == (RuntimeError, "kovrel: no default prefix exists")
    kovrel.open("a")
    Root().pt = Point()
    kovrel.commit()
    kovrel.open("b")
    b_uuid = kovrel._get_current_prefix()[1]
    a_uuid = [u for n, u in kovrel._get_prefixes() if n == "a"][0]
    infos = kovrel._get_memo_classes("a")
    assert sorted(i[0] for i in infos) == ["memo_models.Point", "memo_models.Root"]
    by_name = {i[0]: i for i in infos}
    name, module, class_id, flags, singleton = by_name["memo_models.Root"]
    assert module == "memo_models" and flags["singleton"] and kovrel.fetch(singleton) is kovrel.fetch(Root, prefix="a")
    assert by_name["memo_models.Point"][4] is None
    assert kovrel.fetch(class_id).type() is Root
    for args, kwargs, want in [
        ((), {}, ("ok", [])),                    # the current prefix, b
        (("a", a_uuid), {}, ("ok", infos)),
        (("a", 0), {}, ("ok", infos)),
        ((None, a_uuid), {}, ("ok", infos)),
        ((), {"prefix_uuid": a_uuid}, ("ok", infos)),
        ((), {"prefix_name": "a"}, ("ok", infos)),
        (("a", b_uuid), {}, (RuntimeError, "Prefix name and UUID mismatch")),
        (("nowhere",), {}, (RuntimeError, "Prefix: nowhere not found")),
        ((5,), {}, (TypeError, "Invalid argument type: prefix_name")),
        (("a", "x"), {}, (TypeError, "Invalid argument type")),
        (("a", 1, 2), {}, (TypeError, "Invalid argument type")),
        ((), {"other": 1}, (TypeError, "Invalid argument type")),
        (("\ud800",), {}, (TypeError, "Unable to extract prefix name")),
    ]:
        got = raised(lambda: kovrel._get_memo_classes(*args, **kwargs))
        if want[0] == "ok":
            assert got[0] == "ok" and sorted(got[1]) == sorted(want[1]), args
        else:
            assert got == want, (args, kwargs)


def test_get_prefixes_sees_files_of_another_process(workspace, second):
    kovrel.open("mine")
    assert [n for n, _ in kovrel._get_prefixes()] == ["mine"]
    done = second.run("kovrel._init('.')\nkovrel.open('theirs')\nkovrel.commit()\n"
                      "print(kovrel._get_current_prefix()[1])\n")
    assert done.returncode == 0, done.stderr
    prefixes = dict(kovrel._get_prefixes())
    assert prefixes["theirs"] == int(done.stdout) and set(prefixes) == {"mine", "theirs"}
    assert all(isinstance(u, int) for u in prefixes.values())


def test_get_prefix_of(workspace):
    kovrel.open("a")
    a_uuid = kovrel._get_current_prefix()[1]
    root = Root()
    root.pt = Point()
    root.items = kovrel.list([1])
    colour = kovrel._make_enum("Shade", ["dark"], prefix="a")
    nameless = kovrel._make_enum("Tone", ["low"])
    kovrel.commit()
    ident = kovrel.uuid(root.pt)
    class_obj = kovrel.fetch(kovrel._get_memo_classes()[0][2])
    iterator = iter(kovrel.find(Point))
    for value, want in [
        (root, ("a", a_uuid)),
        (root.pt, ("a", a_uuid)),
        (ident, ("a", a_uuid)),
        (root.items, ("a", a_uuid)),
        (kovrel.find(Point), ("a", a_uuid)),
        (iterator, ("a", a_uuid)),
        (colour, ("a", a_uuid)),
        (colour.dark, ("a", a_uuid)),
        (class_obj, ("a", a_uuid)),
        (nameless, None),
        (Fixed, ("fixed", 0)),       # declared, not open yet
        (Point, None),               # no declared prefix
        (int, None),
        (5, None),
        ([1], None),
        ("junk", None),
        ("", None),
    ]:
        assert kovrel._get_prefix_of(value) == want, value
    Fixed()
    assert kovrel._get_prefix_of(Fixed) == ("fixed", kovrel._get_prefix_of(Fixed)[1]) != ("fixed", 0)
    # An id of a prefix that is not open: its UUID alone; nothing is opened.
    kovrel.close("a")
    assert kovrel._get_prefix_of(ident) == (None, a_uuid)
    assert "a" not in [n for n, _ in kovrel._get_mutable_prefixes()]
    for args in ((), (1, 2)):
        assert raised(lambda: kovrel._get_prefix_of(*args)) == (TypeError, "Invalid argument type")
    assert raised(lambda: kovrel._get_prefix_of("\ud800"))[0] is UnicodeEncodeError


STORE_FOREIGN = """
from helpers import memo

@memo
class Foreign:
    def __init__(self):
        self.v = 7

@memo(singleton=True)
class ForeignRoot:
    def __init__(self):
        self.item = Foreign()

kovrel._init('.')
kovrel.open('p')
ForeignRoot()
kovrel.commit()
"""


def test_class_of_a_type_this_process_never_defined(workspace, second):
    done = second.run(STORE_FOREIGN)
    assert done.returncode == 0, done.stderr
    kovrel.open("p", "r")
    infos = {i[0]: i for i in kovrel._get_memo_classes()}
    assert set(infos) == {"__main__.Foreign", "__main__.ForeignRoot"}
    # A script's own classes have no module name to give.
    assert [i[1] for i in infos.values()] == [None, None]
    for name, info in infos.items():
        cls = kovrel.fetch(info[2])
        assert type(cls) is getattr(kovrel.types, "kovrel.Class") and kovrel.exists(info[2])
        assert cls.type_exists() is False and cls.is_known_type() is False
        with pytest.raises(kovrel.ClassNotFoundError):
            cls.type()
    kovrel.open("q")
    Root()
    known = kovrel.fetch([i for i in kovrel._get_memo_classes("q") if i[0] == "memo_models.Root"][0][2])
    assert known.type_exists() is True and known.is_known_type() is True and known.type() is Root
