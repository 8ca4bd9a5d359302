# Snapshots from Python: the argument rules of snapshot() and their texts,
# the head view shared until a writing commit, the frozen head, the methods
# of a Snapshot (len, in, get_state_num, find, deserialize, close, the with
# statement) and get_snapshot_of, including a snapshot that holds the
# workspace itself, whose close must leave the workspace open.
import gc
import struct

import pytest

import kovrel
from helpers import memo, raised

GONE = (RuntimeError, "Instance of type: kvl::Snapshot is no longer accessible")


@memo
class Item:
    def __init__(self, n):
        self.n = n
        kovrel.tags(self).add("even" if n % 2 == 0 else "odd")


def values(query):
    return sorted(o.n for o in query)


@pytest.fixture
def two_states(workspace):
    """Prefix p at state a (items 0..2) and state b (items 0..5), p also
    holds an uncommitted item 100 (no background commits); prefix q is open
    beside it. The items live while the test holds them."""
    kovrel.open("q", "rw", autocommit=False)
    kovrel.open("p", "rw", autocommit=False)
    held = [Item(n) for n in range(3)]
    kovrel.commit()
    a = kovrel.get_state_num("p", finalized=True)
    held += [Item(n) for n in range(3, 6)]
    kovrel.commit()
    b = kovrel.get_state_num("p", finalized=True)
    held.append(Item(100))
    return a, b, held


def test_argument_rules(two_states):
    a, b, _ = two_states
    assert raised(lambda: kovrel.snapshot(a, b)) == (TypeError, "Duplicate state_num argument")
    assert raised(lambda: kovrel.snapshot({"p": a}, {"p": b})) == (
        TypeError, "Conflicting state numbers requested for the same prefix: p")
    assert raised(lambda: kovrel.snapshot({"p": a, "/p": b})) == (
        TypeError, "Conflicting state numbers requested for the same prefix: p")
    for bad in [{1: a}, {"p": "1"}, {"p": 1.0}]:
        assert raised(lambda: kovrel.snapshot(bad)) == (TypeError, "Invalid argument type")
        assert raised(lambda: kovrel.snapshot(prefix_state_nums=bad)) == (TypeError, "Invalid argument type")
    assert raised(lambda: kovrel.snapshot(1, 2, 3, 4)) == (TypeError, "Invalid arguments")
    assert raised(lambda: kovrel.snapshot(nope=1)) == (TypeError, "Invalid arguments")
    frozen = (RuntimeError,
              "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)")
    assert raised(lambda: kovrel.snapshot(a, frozen=True)) == frozen
    assert raised(lambda: kovrel.snapshot(prefix_state_nums={"p": a}, frozen=True)) == frozen
    # The same number twice, an int with a dict, and values of other types
    # (ignored) are accepted.
    q = kovrel.get_state_num("q", finalized=True)
    for args, kwargs, want in [
        (({"p": a},), {"prefix_state_nums": {"p": a}}, [0, 1, 2]),
        ((a,), {"prefix_state_nums": {"q": q}}, [0, 1, 2]),
        ((b,), {"prefix_state_nums": {"p": b}}, list(range(6))),
        (("3",), {}, list(range(6))),
        ((None, [a]), {}, list(range(6))),
        ((), {"state_num": a}, [0, 1, 2]),
    ]:
        with kovrel.snapshot(*args, **kwargs) as s:
            assert values(s.find(Item)) == want, (args, kwargs)
    # The view itself refuses two numbers for the current prefix.
    assert raised(lambda: kovrel.snapshot(a, {"p": b})) == (
        RuntimeError, "Conflicting state numbers requested for the default fixture: p")
    assert raised(lambda: kovrel.snapshot(b + 5).find(Item)) == (
        RuntimeError, f"Requested state number is not available (p): {b + 5}")


@pytest.mark.never_crash
def test_head_snapshots_share_one_view_until_a_writing_commit(two_states):
    _, b, _ = two_states
    s1, s2 = kovrel.snapshot(), kovrel.snapshot()
    assert kovrel.snapshot(frozen=True).get_state_num() == b
    # Uncommitted changes do not show.
    assert values(s1.find(Item)) == list(range(6))
    s1.close()
    assert raised(lambda: s2.find(Item)) == (RuntimeError, "WorkspaceView is closed")
    assert raised(lambda: kovrel.snapshot(frozen=True)) == (RuntimeError, "Frozen head snapshot not available")
    s3 = kovrel.snapshot()
    assert values(s3.find(Item)) == list(range(6))
    kovrel.commit()
    assert raised(lambda: kovrel.snapshot(frozen=True)) == (RuntimeError, "Frozen head snapshot not available")
    s4 = kovrel.snapshot()
    assert values(s4.find(Item)) == list(range(6)) + [100]
    assert values(s3.find(Item)) == list(range(6))
    # A commit that writes nothing keeps the head view.
    kovrel.commit()
    s5 = kovrel.snapshot(frozen=True)
    s4.close()
    assert raised(lambda: s5.get_state_num()) == (RuntimeError, "WorkspaceView is closed")


def test_frozen_head_without_a_snapshot(workspace):
    kovrel.open("p")
    assert raised(lambda: kovrel.snapshot(frozen=True)) == (RuntimeError, "Frozen head snapshot not available")
    s = kovrel.snapshot()
    assert kovrel.snapshot(frozen=True).get_state_num() == s.get_state_num()
    del s
    gc.collect()
    # Nobody holds the view any more: it is gone.
    assert raised(lambda: kovrel.snapshot(frozen=True)) == (RuntimeError, "Frozen head snapshot not available")


@pytest.mark.never_crash
def test_methods(two_states):
    a, b, _ = two_states
    s = kovrel.snapshot(a)
    assert len(s) == 2
    assert "p" in s and "q" in s and "nope" not in s
    assert raised(lambda: 5 in s) == (TypeError, "Prefix name must be a string")
    assert s.get_state_num() == a and s.get_state_num("p") == a and s.get_state_num(prefix="p") == a
    assert s.get_state_num("q") == kovrel.get_state_num("q", finalized=True)
    assert raised(lambda: s.get_state_num(5)) == (RuntimeError, "Invalid argument type")
    assert raised(lambda: s.get_state_num("nope")) == (RuntimeError, "Prefix with name nope not found")
    assert values(s.find(Item, "even")) == [0, 2]
    assert values(s.find("odd", prefix="p")) == [1]
    assert values(s.find("odd", prefix=b"p")) == [1]
    assert raised(lambda: s.find("odd", prefix=None)) == (
        TypeError, "find() argument 'prefix' must be str or bytes, not NoneType")
    # A result keeps its snapshot, and so its view, alive; so do its slices
    # and iterators, each alone (a numbered snapshot has a view of its own).
    query = s.find(Item)
    part = kovrel.snapshot(a).find(Item)[1:]
    it = iter(kovrel.snapshot(a).find(Item))
    del s
    gc.collect()
    assert values(query) == [0, 1, 2] and len(part) == 2 and len(list(it)) == 3


@pytest.mark.never_crash
def test_deserialize(two_states):
    s = kovrel.snapshot()
    uuid = kovrel.get_prefix_stats("p")["uuid"]
    # The form of a query that matches nothing in prefix p.
    empty = struct.pack("<HQBB", 13, uuid, 1, 0)
    assert len(s.deserialize(empty)) == 0
    for arg, want in [
        (b"", (RuntimeError, "Not enough bytes to read")),
        (b"\x0d", (RuntimeError, "Not enough bytes to read")),
        (struct.pack("<H", 5), (RuntimeError, "Unsupported serialized type id: 5")),
        (struct.pack("<HQBB", 13, uuid ^ 1, 1, 0), (RuntimeError, f"Prefix: {uuid ^ 1} not found")),
        ("text", (RuntimeError, "Invalid argument type")),
    ]:
        assert raised(lambda: s.deserialize(arg)) == want, arg
    assert raised(lambda: s.deserialize()) == (TypeError, "deserialize requires exactly 1 argument")
    assert raised(lambda: s.deserialize(empty, empty)) == (TypeError, "deserialize requires exactly 1 argument")


def test_deserialized_queries_read_the_snapshots_state(two_states):
    a, b, _ = two_states
    # Made at the head and in a snapshot, read back in older snapshots.
    for data in [kovrel.serialize(kovrel.find(Item, "even")), kovrel.serialize(kovrel.snapshot(b).find(Item, "even"))]:
        assert values(kovrel.snapshot(a).deserialize(data)) == [0, 2]
        assert values(kovrel.snapshot(b).deserialize(data)) == [0, 2, 4]


@pytest.mark.never_crash
def test_with_empties_the_snapshot(two_states):
    with kovrel.snapshot() as s:
        assert len(s) == 2
    calls = [lambda: len(s), lambda: "p" in s, s.get_state_num, lambda: s.find(Item), lambda: s.deserialize(b""),
             s.close, lambda: s.fetch("x"), lambda: s.exists("x")]
    for call in calls:
        assert raised(call) == GONE
    assert s.__enter__() is s
    assert s.__exit__(None, None, None) is None


@pytest.mark.never_crash
def test_get_snapshot_of(two_states):
    a, _, _ = two_states
    assert raised(lambda: kovrel.get_snapshot_of()) == (TypeError, "get_snapshot_of requires exactly 1 argument")
    assert raised(lambda: kovrel.get_snapshot_of(1, 2)) == (
        TypeError, "get_snapshot_of requires exactly 1 argument")
    for bad in [1, "x", Item, kovrel.list()]:
        assert raised(lambda: kovrel.get_snapshot_of(bad)) == (
            TypeError, "Invalid argument type (must be a memo object)")
    s = kovrel.snapshot(a)
    seen = next(iter(s.find(Item)))
    back = kovrel.get_snapshot_of(seen)
    assert back.get_state_num() == a and values(back.find(Item)) == [0, 1, 2]
    back.close()
    assert raised(lambda: s.find(Item)) == (RuntimeError, "WorkspaceView is closed")


@pytest.mark.never_crash
def test_closing_a_snapshot_of_the_head_leaves_the_workspace_open(two_states):
    *_, held = two_states
    head = Item(7)
    s = kovrel.get_snapshot_of(head)
    assert "p" in s and len(s) == 2
    assert values(s.find(Item)) == list(range(6)) + [7, 100]
    s.close()
    assert raised(lambda: len(s)) == GONE
    # The workspace, its prefixes and its objects go on.
    head.n = 8
    held.append(Item(9))
    kovrel.commit()
    assert values(kovrel.find(Item)) == list(range(6)) + [8, 9, 100]
    assert kovrel._get_current_prefix()[0] == "p"
    with kovrel.get_snapshot_of(head) as again:
        assert len(again) == 2
    assert head.n == 8


@memo(singleton=True)
class Settings:
    def __init__(self):
        self.level = 1


@pytest.mark.never_crash
def test_fetch_and_exists_read_the_snapshots_state(two_states):
    a, _, held = two_states
    first, late = held[0], held[-1]
    settings = Settings()
    kovrel.commit()
    s = kovrel.snapshot(a)
    head = kovrel.snapshot()
    first.n = 50
    settings.level = 2
    kovrel.commit()
    first_id, late_id = kovrel.uuid(first), kovrel.uuid(late)
    old = s.fetch(first_id)
    assert old is not first and old.n == 0 and first.n == 50
    assert s.fetch(Item, first_id).n == 0 and s.fetch(id=first_id, type=Item).n == 0
    assert head.fetch(first_id).n == 0 and head.fetch(Settings).level == 1
    assert kovrel.get_snapshot_of(old).get_state_num() == a
    # Made after the snapshot's state: not there.
    assert s.exists(first_id) and not s.exists(late_id) and head.exists(late_id)
    assert raised(lambda: s.fetch(late_id)) == (RuntimeError, "Invalid UUID or object has been deleted")
    assert not s.exists(Settings) and head.exists(Settings)
    assert raised(lambda: s.fetch(Settings)) == (RuntimeError, "Singleton instance does not exist")
    for call, want in [
        (lambda: s.fetch(first_id, "x"), (TypeError, "Invalid argument type: type")),
        (lambda: s.fetch(first_id, 5), (TypeError, "Invalid argument type: type")),
        (lambda: s.exists(first_id, "x"), (TypeError, "Invalid argument type: type")),
        (lambda: s.fetch(), (TypeError, "Invalid arguments")),
        (lambda: s.fetch(first_id, Item, 5), (TypeError, "Invalid arguments")),
        (lambda: s.fetch(5), (RuntimeError, "Invalid argument type")),
        (lambda: s.exists("not an id"), ("ok", False)),
        (lambda: s.exists(identifier=first_id, expected_type=Item), ("ok", True)),
        (lambda: s.fetch(first_id, kovrel.types.List), (RuntimeError, "Object ID type mismatch")),
    ]:
        assert raised(call) == want


@pytest.mark.never_crash
def test_snapshots_outlive_the_workspace(two_states, workspace):
    a, _, held = two_states
    view, head = kovrel.snapshot(a), kovrel.get_snapshot_of(held[0])
    query = view.find(Item)
    kovrel.close()
    # Closed with the workspace: refused, never a read of what is gone.
    assert raised(lambda: view.find(Item)) == (RuntimeError, "WorkspaceView is closed")
    assert raised(lambda: len(query)) == (
        RuntimeError, "ObjectIterator is no longer accessible (prefix or snapshot closed)")
    assert "p" not in view
    assert raised(lambda: head.find(Item)) == (RuntimeError, "kovrel: no default prefix exists")
    # A new workspace is no business of the old one's snapshots.
    kovrel._init(str(workspace))
    kovrel.open("p")
    assert len(kovrel.find(Item)) == 7
    assert raised(lambda: head.get_state_num("p")) == (RuntimeError, "Prefix with name p not found")
    assert raised(lambda: view.get_state_num()) == (RuntimeError, "WorkspaceView is closed")
    del view, head, query
    gc.collect()
