# Read-only and locked sections from Python. A read-only section refuses
# every mutation of the code running in its Python context (attributes,
# collections, tags, the makers of new objects) and lets reads through;
# asyncio tasks inherit it and lose it when it closes; it ends even when
# its object is released from another context. A locked section logs each
# prefix changed inside it once, with its state number.
import asyncio
import contextvars
import threading
import time

import pytest

import kovrel
from helpers import memo, raised

FORBIDS = "kovrel read_only context forbids mutation"


@memo
class Item:
    def __init__(self, v):
        self.v = v
        self.items = kovrel.list([1])
        self.raw = kovrel.bytearray(b"ab")


@pytest.fixture
def item(workspace):
    kovrel.open("p")
    obj = Item("v")
    kovrel.tags(obj).add("old")
    kovrel.commit()
    return obj


def test_call_forms():
    assert raised(lambda: kovrel.begin_read_only(1)) == (TypeError, "begin_read_only requires no arguments")
    assert raised(lambda: kovrel._in_read_only(1)) == (TypeError, "_in_read_only requires no arguments")
    assert raised(lambda: kovrel.begin_locked(1)) == (TypeError, "beginLocked allows no arguments")
    assert kovrel._in_read_only() is False


@pytest.mark.never_crash
def test_read_only_section_refuses_every_mutation_and_reads_work(item):
    mutations = {
        "setattr": lambda: setattr(item, "v", "new"),
        "new attribute": lambda: setattr(item, "w", 1),
        "delattr": lambda: delattr(item, "v"),
        "new memo object": lambda: Item("x"),
        "list append": lambda: item.items.append(2),
        "list setitem": lambda: item.items.__setitem__(0, 5),
        "list pop": lambda: item.items.pop(),
        "bytearray append": lambda: item.raw.append(1),
        "bytearray setitem": lambda: item.raw.__setitem__(0, 1),
        "kvl.list": lambda: kovrel.list([1]),
        "kvl.tuple": lambda: kovrel.tuple((1,)),
        "kvl.bytearray": lambda: kovrel.bytearray(b"x"),
        "tags add": lambda: kovrel.tags(item).add("new"),
        "tags remove": lambda: kovrel.tags(item).remove("old"),
    }
    section = kovrel.begin_read_only()
    assert kovrel._in_read_only() is True
    for name, call in mutations.items():
        kind, text = raised(call)
        assert FORBIDS in text, (name, kind, text)
    # Reads work.
    assert (item.v, list(item.items), bytes(item.raw)) == ("v", [1], b"ab")
    assert len(kovrel.find("old")) == 1
    assert section.close() is None
    assert kovrel._in_read_only() is False
    # A second close does nothing.
    assert section.close() is None
    assert kovrel._in_read_only() is False
    item.v = "after"
    assert item.v == "after"
    assert list(kovrel.find("old")) == [item]


def test_sections_nest_and_other_threads_are_not_read_only(item):
    outer = kovrel.begin_read_only()
    inner = kovrel.begin_read_only()
    inner.close()
    assert kovrel._in_read_only()
    seen = []

    def other():
        seen.append(kovrel._in_read_only())
        item.v = "thread"

    t = threading.Thread(target=other)
    t.start()
    t.join(10)
    assert seen == [False] and item.v == "thread"
    outer.close()
    assert not kovrel._in_read_only()


def test_tasks_inherit_the_section_and_lose_it_when_it_closes(item):
    async def child(started, release, seen):
        seen.append(kovrel._in_read_only())
        started.set()
        await release.wait()
        seen.append(kovrel._in_read_only())
        item.v = "child"

    async def main():
        started, release, seen = asyncio.Event(), asyncio.Event(), []
        section = kovrel.begin_read_only()
        task = asyncio.create_task(child(started, release, seen))
        await started.wait()
        section.close()
        release.set()
        await task
        return seen

    assert asyncio.run(main()) == [True, False]
    assert item.v == "child"


def test_a_section_entered_in_a_task_stays_in_that_task(item):
    async def child(entered, done):
        section = kovrel.begin_read_only()
        entered.set()
        await done.wait()
        section.close()

    async def main():
        entered, done = asyncio.Event(), asyncio.Event()
        task = asyncio.create_task(child(entered, done))
        await entered.wait()
        outside = kovrel._in_read_only()
        item.v = "parent"
        done.set()
        await task
        return outside

    assert asyncio.run(main()) is False
    assert item.v == "parent"


def test_section_of_another_context_closes_on_release(item):
    context = contextvars.copy_context()
    section = context.run(kovrel.begin_read_only)
    assert context.run(kovrel._in_read_only) is True
    assert kovrel._in_read_only() is False
    # Its variable cannot be reset from here: the close fails and the
    # section stays.
    assert raised(section.close) == (RuntimeError, "unable to close read_only context")
    assert context.run(kovrel._in_read_only) is True
    # Released, it ends all the same, for its context too.
    del section
    assert context.run(kovrel._in_read_only) is False
    context.run(setattr, item, "v", "released")
    assert item.v == "released"


def test_locked_section_logs_each_changed_prefix_once(item):
    kovrel.open("q")
    kovrel.open("untouched")
    kovrel.open("p")
    section = kovrel.begin_locked()
    assert section.get_mutation_log() == []
    item.v = 1
    item.v = 2
    kovrel.open("q")
    Item("in q")
    kovrel.open("p")
    assert section.get_mutation_log() == []
    section.close()
    log = section.get_mutation_log()
    assert sorted(name for name, _ in log) == ["p", "q"]
    for name, num in log:
        assert num == kovrel.get_state_num(prefix=name)

    other = kovrel.begin_locked()
    item.v = 3
    assert raised(section.close) == (RuntimeError, "locked section is already closed")
    other.close()
    assert [name for name, _ in other.get_mutation_log()] == ["p"]
    assert section.get_mutation_log() == log


def test_locked_section_released_without_close_is_ended(tmp_path, no_workspace):
    kovrel._init(str(tmp_path), {"autocommit_interval": 20})
    kovrel.open("p", autocommit=True)
    obj = Item("v")
    kovrel.commit()
    section = kovrel.begin_locked()
    obj.v = "in released"
    before = kovrel.get_state_num(prefix="p")
    del section
    # The autocommit runs again: the released section let go of its hold.
    deadline = time.monotonic() + 10
    while kovrel.get_state_num(prefix="p") == before and time.monotonic() < deadline:
        time.sleep(0.01)
    assert kovrel.get_state_num(prefix="p") > before
    later = kovrel.begin_locked()
    later.close()
    # The released section's change is not reported by a later one.
    assert later.get_mutation_log() == []
