# Atomic sections from Python: how they are begun (threads and asyncio
# tasks), closed and cancelled; what a cancel undoes (attributes, new
# objects, lists, tuples, byte arrays), in this process and after a reopen;
# nesting; another thread's mutation waiting for the section; the calls
# refused inside one's own section; a section whose object is released
# while active; and a randomized model of nested sections with random
# close and cancel, checked after a reopen.
import asyncio
import threading
import time

import pytest

import kovrel
from helpers import memo, model_run, raised


@memo(singleton=True)
class Box:
    def __init__(self):
        self.x = 0
        self.name = "box"
        self.items = kovrel.list([1, 2])
        self.raw = kovrel.bytearray(b"abc")
        self.pair = kovrel.tuple((1, "one"))


@memo
class Leaf:
    def __init__(self, v):
        self.v = v


def reopen(workspace):
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    return Box()


def state(box):
    """What the tests compare: every member, collections as plain values."""
    extra = getattr(box, "leaf", None)
    return (box.x, box.name, list(box.items), bytes(box.raw), tuple(box.pair),
            None if extra is None else extra.v)


@pytest.fixture
def box(workspace):
    kovrel.open("p")
    b = Box()
    b.leaf = None
    kovrel.commit()
    return b


def change_everything(box):
    box.x = 99
    box.name = "changed"
    box.items.append(3)
    box.items[0] = "first"
    box.raw.extend(b"def")
    box.raw[0] = ord("z")
    box.pair = kovrel.tuple((2, "two"))
    box.leaf = Leaf("new leaf")
    box.fresh_list = kovrel.list([Leaf("in a new list")])


def test_call_forms():
    cases = [
        (lambda: kovrel.begin_atomic(1), (TypeError, "beginAtomic requires no arguments")),
        (lambda: kovrel.begin_async_atomic(None), (TypeError, "beginAtomic requires no arguments")),
        (lambda: kovrel._in_async_task(1), (TypeError, "_in_async_task requires no arguments")),
        (lambda: kovrel.begin_async_atomic(), (RuntimeError, "kvl.async_atomic requires a running asyncio task")),
        (lambda: kovrel._in_async_task(), ("ok", False)),
    ]
    for call, want in cases:
        assert raised(call) == want

    async def in_task():
        return [raised(kovrel._in_async_task),
                raised(kovrel.begin_atomic)]

    assert asyncio.run(in_task()) == [
        ("ok", True),
        (RuntimeError, "kvl.atomic is synchronous; use kvl.async_atomic() inside asyncio tasks")]


def test_close_twice_and_cancel_after_close(box):
    section = kovrel.begin_atomic()
    box.x = 5
    assert section.close() is None
    assert section.close() is None
    assert raised(section.cancel) == (RuntimeError, "atomic 'cancel' failed: operation already completed")
    assert box.x == 5
    # An object the type made itself holds no section.
    empty = kovrel.types.__dict__["kovrel.AtomicContext"]()
    assert empty.close() is None
    assert raised(empty.cancel) == (RuntimeError, "atomic 'cancel' failed: operation already completed")


@pytest.mark.never_crash
def test_cancel_undoes_every_kind_of_change_and_close_keeps_it(box, workspace):
    before = state(box)
    section = kovrel.begin_atomic()
    change_everything(box)
    assert state(box) != before
    section.cancel()
    assert state(box) == before
    assert not hasattr(box, "fresh_list")
    kovrel.commit()
    box = reopen(workspace)
    assert state(box) == before
    assert not hasattr(box, "fresh_list")

    section = kovrel.begin_atomic()
    change_everything(box)
    kept = state(box)
    section.close()
    assert state(box) == kept
    kovrel.commit()
    box = reopen(workspace)
    assert state(box) == kept
    assert [leaf.v for leaf in box.fresh_list] == ["in a new list"]


def test_nested_section_hands_its_changes_to_the_outer_one(box):
    outer = kovrel.begin_atomic()
    box.x = 1
    inner = kovrel.begin_atomic()
    box.name = "inner"
    box.items.append("inner")
    inner.close()
    # The outer section is still active: a commit is still refused.
    assert raised(kovrel.commit) == (RuntimeError, "kvl.commit cannot run inside an active kvl.atomic")
    outer.cancel()
    assert (box.x, box.name, list(box.items)) == (0, "box", [1, 2])

    outer = kovrel.begin_atomic()
    inner = kovrel.begin_atomic()
    box.x = 2
    inner.cancel()
    box.name = "outer"
    outer.close()
    assert (box.x, box.name) == (0, "outer")


def test_calls_that_would_split_a_section_are_refused_inside_it(box):
    section = kovrel.begin_atomic()
    box.x = 7
    for call, name in [(kovrel.commit, "kvl.commit"), (lambda: kovrel.commit("p"), "kvl.commit"),
                       (lambda: kovrel.close("p"), "kvl.close"), (kovrel.close, "kvl.close"),
                       (lambda: kovrel.drop("p"), "kvl.drop")]:
        assert raised(call) == (RuntimeError, f"{name} cannot run inside an active kvl.atomic")
    section.cancel()
    assert box.x == 0
    # Outside the section they run again.
    kovrel.commit("p")


def test_another_threads_mutation_waits_until_close(box):
    section = kovrel.begin_atomic()
    box.x = 1
    started = threading.Event()
    done = threading.Event()

    def writer():
        started.set()
        box.name = "from thread"
        done.set()

    t = threading.Thread(target=writer)
    t.start()
    started.wait()
    time.sleep(0.2)
    assert not done.is_set()
    assert box.name == "box"
    section.close()
    t.join(10)
    assert done.is_set()
    assert (box.x, box.name) == (1, "from thread")


def test_section_released_while_active_is_cancelled(box):
    section = kovrel.begin_atomic()
    box.x = 42
    box.items.append("gone")
    del section
    assert (box.x, list(box.items)) == (0, [1, 2])
    # Neither the owner record nor the atomic mutex is kept: a commit runs,
    # and another thread mutates without waiting.
    kovrel.commit()
    t = threading.Thread(target=lambda: setattr(box, "x", 3))
    t.start()
    t.join(10)
    assert not t.is_alive() and box.x == 3


# Every module function that the function table guards, with arguments that
# would change something if the guard let them run.
def guarded_calls(box):
    return {
        "delete": lambda: kovrel.delete(box),
        "list": lambda: kovrel.list([1]),
        "index": lambda: kovrel.index(),
        "tuple": lambda: kovrel.tuple((1,)),
        "set": lambda: kovrel.set([1]),
        "weak_set": lambda: kovrel.weak_set(),
        "dict": lambda: kovrel.dict({1: 2}),
        "bytearray": lambda: kovrel.bytearray(b"x"),
        "tags": lambda: kovrel.tags(box).add("t"),
        "rename_field": lambda: kovrel.rename_field(Box, "x", "y"),
        "set_field_access": lambda: kovrel.set_field_access(Box, 1, ["READ"], "x"),
        "reset_protect_fields": lambda: kovrel.reset_protect_fields(Box),
        "set_prefix": lambda: kovrel.set_prefix(box, "p"),
        "materialized": lambda: kovrel.materialized(box),
        "_make_enum": lambda: kovrel._make_enum("Colour", ["red"]),
        "assign": lambda: kovrel.assign(box, x=1),
        "touch": lambda: kovrel.touch(box),
    }


def mutating_slots(box):
    return {
        "memo setattr": lambda: setattr(box, "x", 1),
        "memo delattr": lambda: delattr(box, "name"),
        "memo new": lambda: Leaf(1),
        "list append": lambda: box.items.append(1),
        "list setitem": lambda: box.items.__setitem__(0, 1),
        "list delitem": lambda: box.items.__delitem__(0),
        "list extend": lambda: box.items.extend([1]),
        "list pop": lambda: box.items.pop(),
        "list remove": lambda: box.items.remove(1),
        "list clear": lambda: box.items.clear(),
        "list copy": lambda: box.items.copy(),
        "list concat": lambda: box.items + [1],
        "list repeat": lambda: box.items * 2,
        "bytearray setitem": lambda: box.raw.__setitem__(0, 1),
        "bytearray append": lambda: box.raw.append(1),
        "bytearray extend": lambda: box.raw.extend(b"x"),
        "bytearray insert": lambda: box.raw.insert(0, 1),
        "bytearray upper": lambda: box.raw.upper(),
        "tags remove": lambda: kovrel.tags(box).remove("t"),
    }


OTHER_TASK = "kvl.async_atomic is active in another asyncio task; use kvl.async_atomic() to serialize kovrel mutations"


@pytest.mark.never_crash
def test_another_task_is_refused_every_mutation_during_an_async_section(box):
    before = state(box)
    outcomes = {}

    async def other():
        for name, call in {**guarded_calls(box), **mutating_slots(box)}.items():
            outcomes[name] = raised(call)

    async def owner():
        section = kovrel.begin_async_atomic()
        assert kovrel._in_async_task()
        await asyncio.create_task(other())
        section.cancel()

    asyncio.run(owner())
    for name, outcome in outcomes.items():
        assert outcome == (RuntimeError, OTHER_TASK), name
    assert state(box) == before


def test_async_sections_nest_in_their_own_task(box):
    async def run():
        outer = kovrel.begin_async_atomic()
        box.x = 1
        inner = kovrel.begin_async_atomic()
        box.x = 2
        inner.close()
        outer.close()

    asyncio.run(run())
    assert box.x == 2


def test_random_nested_sections_match_the_model_after_reopen(box, workspace):
    rng, rounds = model_run(60)
    model = {"x": 0, "items": [1, 2], "raw": b"abc"}

    def mutate():
        kind = rng.randrange(4)
        if kind == 0:
            model["x"] = rng.randrange(1000)
            box.x = model["x"]
        elif kind == 1:
            v = rng.choice([rng.randrange(100), "s" * rng.randrange(30), None])
            box.items.append(v)
            model["items"] = model["items"] + [v]
        elif kind == 2 and model["items"]:
            i = rng.randrange(len(model["items"]))
            del box.items[i]
            model["items"] = model["items"][:i] + model["items"][i + 1:]
        else:
            b = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 20)))
            box.raw.extend(b)
            model["raw"] = model["raw"] + b

    stack = []  # (section, model before it)
    for _ in range(rounds):
        op = rng.random()
        if op < 0.25 and len(stack) < 4:
            stack.append((kovrel.begin_atomic(), dict(model)))
        elif op < 0.45 and stack:
            section, saved = stack.pop()
            if rng.random() < 0.5:
                section.cancel()
                model = saved
            else:
                section.close()
        else:
            mutate()
        assert (box.x, list(box.items), bytes(box.raw)) == (model["x"], model["items"], model["raw"])
        if not stack and rng.random() < 0.1:
            kovrel.commit()
            box = reopen(workspace)
            assert (box.x, list(box.items), bytes(box.raw)) == (model["x"], model["items"], model["raw"])
    while stack:
        section, saved = stack.pop()
        section.cancel()
        model = saved
    kovrel.commit()
    box = reopen(workspace)
    assert (box.x, list(box.items), bytes(box.raw)) == (model["x"], model["items"], model["raw"])
