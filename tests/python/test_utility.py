# The object and prefix utilities: assign, touch, getrefcount, get_address,
# get_type, get_type_info, _get_memo_class and copy_prefix.
import os
import threading

import pytest

import kovrel

from helpers import memo, raised

pytestmark = pytest.mark.never_crash


@memo
class Item:
    def __init__(self, n=0):
        self.n = n


@memo(immutable=True)
class Frozen:
    def __init__(self, n=0):
        self.n = n


@memo(singleton=True, prefix="fixed")
class Settings:
    def __init__(self):
        self.on = True


def test_assign_sets_in_order_and_stops_at_the_first_failure(p):
    a, b = Item(1), Item(2)
    assert kovrel.assign(a, b, n=5, m="x") is None
    assert (a.n, a.m, b.n, b.m) == (5, "x", 5, "x")
    assert raised(lambda: kovrel.assign(a, b)) == (TypeError, "Invalid argument type")
    frozen = kovrel.materialized(Frozen(1))
    c = Item(3)
    kind, text = raised(lambda: kovrel.assign(c, frozen, Item(4), n=9))
    assert (kind, text) == (RuntimeError, "Failed to set attribute 'n'")
    # Not atomic: what was set before the failure stays set.
    assert c.n == 9 and frozen.n == 1


def test_getrefcount_counts_references_and_tags_but_not_type_tags(p):
    a, b = Item(), Item()
    assert kovrel.getrefcount(a) == 0
    b.ref = a
    assert kovrel.getrefcount(a) == 1
    kovrel.tags(a).add("red")  # pending until a flush: counted at once
    assert kovrel.getrefcount(a) == 2
    kovrel.commit()
    kovrel.tags(a).add("blue")
    kovrel.tags(a).remove("red")
    kovrel.tags(b).add("green")
    # Inside a read-only section nothing may be flushed: the pending changes
    # are counted as the flush would apply them.
    section = kovrel.begin_read_only()
    try:
        assert kovrel.getrefcount(a) == 2
        assert kovrel.getrefcount(b) == 1
        kovrel.tags(a)  # reading tags is fine
    finally:
        section.close()
    assert kovrel.getrefcount(a) == 2 and kovrel.getrefcount(b) == 1
    kovrel.tags(a).add("blue")  # already there: no change
    section = kovrel.begin_read_only()
    try:
        assert kovrel.getrefcount(a) == 2
    finally:
        section.close()
    assert kovrel.getrefcount(Item) >= 2
    assert raised(lambda: kovrel.getrefcount(1)) == (RuntimeError, "Unable to retrieve ref count for type: int")
    assert raised(lambda: kovrel.getrefcount()) == (TypeError, "Invalid argument type")


def test_address_type_and_class_reflection(p):
    a = Item()
    frozen = kovrel.materialized(Frozen(2))
    assert kovrel.get_address(a) > 0 and kovrel.get_address(frozen) > 0
    assert kovrel.get_address(a) != kovrel.get_address(frozen)
    cases = [
        (lambda: kovrel.get_address(1), (RuntimeError, "Unable to retrieve address for type: int")),
        (lambda: kovrel.get_address(), (TypeError, "getAddress requires exactly 1 argument")),
        (lambda: kovrel.get_type(1), ("ok", int)),
        (lambda: kovrel.get_type(a), ("ok", Item)),
        (lambda: kovrel.get_type(frozen), ("ok", Frozen)),
        (lambda: kovrel.get_type(1, 2), (TypeError, "getType requires exactly 1 argument")),
        (lambda: kovrel.get_type_info(Item), ("ok", {"singleton": False, "prefix": ""})),
        (lambda: kovrel.get_type_info(Settings), ("ok", {"singleton": True, "prefix": "fixed"})),
        (lambda: kovrel.get_type_info(int), (TypeError, "Invalid argument type")),
        (lambda: kovrel.get_type_info(a), (TypeError, "Invalid argument type")),
        (lambda: kovrel._get_memo_class(1), (TypeError, "Invalid argument type")),
        (lambda: kovrel._get_memo_class(), (TypeError, "getMemoClass requires exactly 1 argument")),
    ]
    for call, want in cases:
        assert raised(call) == want
    name, module, class_id, flags, singleton = kovrel._get_memo_class(a)
    assert (name, module, singleton) == ("test_utility.Item", "test_utility", None)
    assert flags["immutable"] is False and kovrel._get_memo_class(frozen)[3]["immutable"] is True
    assert isinstance(class_id, str) and class_id


def test_an_object_inside_its_init_has_no_address_yet(p):
    seen = []

    @memo
    class Early:
        def __init__(self):
            seen.append(raised(lambda: kovrel.get_address(self)))

    Early()
    assert seen == [(RuntimeError, "Object instance does not exist yet (did you forget to use "
                                   "kvl.materialized(self) in constructor ?)")]


def test_touch(workspace):
    kovrel.open("p")
    a = Item(1)
    kovrel.commit()
    assert kovrel.touch(a, kovrel.materialized(Frozen(1))) is None
    assert kovrel.touch() is None
    # A bad argument anywhere refuses the call before anything is touched.
    assert raised(lambda: kovrel.touch(a, 1)) == (TypeError, "Invalid argument type")
    section = kovrel.begin_read_only()
    try:
        assert raised(lambda: kovrel.touch(a)) == (RuntimeError, "kovrel read_only context forbids mutation")
    finally:
        section.close()
    address = kovrel.uuid(a)
    kovrel.tags(a).add("kept")
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p", "r")
    stored = kovrel.fetch(address)
    assert raised(lambda: kovrel.touch(stored)) == (RuntimeError, "Cannot modify read-only prefix: p")
    assert stored.n == 1


def _fill(count):
    items = [Item(i) for i in range(count)]
    for i, item in enumerate(items):
        item.text = "x" * (i % 50)
        kovrel.tags(item).add("all", f"n{i % 7}")
    holder = Item(-1)
    holder.items = kovrel.list(items)
    holder.mapping = kovrel.dict({i: items[i] for i in range(0, count, 3)})
    kovrel.tags(holder).add("holder")
    return holder


def _check(count):
    holder = next(iter(kovrel.find("holder")))
    assert [x.n for x in holder.items] == list(range(count))
    assert [x.text for x in holder.items] == ["x" * (i % 50) for i in range(count)]
    assert sorted(holder.mapping.keys()) == list(range(0, count, 3))
    assert len(kovrel.find("all")) == count
    assert len(kovrel.find("n3")) == len(range(3, count, 7))


def test_copy_prefix_makes_a_copy_that_opens_with_everything(workspace, tmp_path):
    kovrel.open("p")
    holder = _fill(300)  # held until its tags are flushed
    kovrel.commit()
    del holder
    out = tmp_path / "copy.kvl"
    assert kovrel.copy_prefix(str(out)) is None
    # Into the workspace under another name: it opens as a clone.
    clone = workspace / "clone.kvl"
    kovrel.copy_prefix(str(clone), prefix="p", page_io_step_size=None, meta_io_step_size=None)
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("clone")
    _check(300)
    kovrel.close()
    # A prefix that is not open is copied from its file.
    kovrel._init(str(workspace))
    kovrel.open("other")
    kovrel.copy_prefix(str(workspace / "second.kvl"), prefix="p", page_io_step_size=1 << 20)
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("second")
    _check(300)


def test_copy_prefix_refusals_leave_existing_files_alone(workspace, tmp_path):
    kovrel.open("p")
    Item(1)
    kovrel.commit()
    existing = tmp_path / "existing.kvl"
    existing.write_bytes(b"keep me")
    directory = tmp_path / "dir"
    directory.mkdir()
    cases = [
        ((str(existing),), {}, (OSError, f"Output file already exists:  '{existing}'")),
        ((str(directory),), {}, (OSError, f"Output file points to a directory:  '{directory}'")),
        ((str(tmp_path) + "/",), {}, (OSError, f"Output file points to a directory:  '{tmp_path}/'")),
        ((1,), {}, (TypeError, "Invalid output argument type")),
        ((str(tmp_path / "a"),), {"page_io_step_size": "x"}, (TypeError, "Invalid page_io_step_size argument type")),
        ((str(tmp_path / "b"),), {"meta_io_step_size": -1}, (TypeError, "Invalid meta_io_step_size argument type")),
        ((str(tmp_path / "c"),), {"prefix": 5}, (RuntimeError, "Invalid argument type: expected prefix name string")),
        ((str(tmp_path / "d"),), {"prefix": "missing"}, (RuntimeError, "Prefix does not exist: missing")),
    ]
    for args, kwargs, want in cases:
        assert raised(lambda: kovrel.copy_prefix(*args, **kwargs)) == want
    assert existing.read_bytes() == b"keep me"
    assert sorted(os.listdir(tmp_path)) == ["dir", "existing.kvl", "root"]
    assert os.listdir(directory) == []


def test_copy_prefix_while_another_thread_commits_holds_one_committed_state(workspace, tmp_path):
    kovrel.open("p")
    counter = Item(0)
    counter.values = kovrel.list()
    kovrel.tags(counter).add("counter")
    kovrel.commit()
    stop = threading.Event()

    def writer():
        n = 0
        while not stop.is_set():
            n += 1
            counter.n = n
            counter.values.append(n)
            kovrel.commit()

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        copies = []
        for i in range(5):
            path = tmp_path / f"copy{i}.kvl"
            kovrel.copy_prefix(str(path))
            copies.append(path)
    finally:
        stop.set()
        thread.join()
    kovrel.close()
    for i, path in enumerate(copies):
        os.replace(path, workspace / f"c{i}.kvl")
    kovrel._init(str(workspace))
    for i in range(len(copies)):
        kovrel.open(f"c{i}", "r")
        found = list(kovrel.find("counter"))
        assert len(found) == 1
        # One committed state: the counter and its list agree.
        assert list(found[0].values) == list(range(1, found[0].n + 1))
        kovrel.close(f"c{i}")
