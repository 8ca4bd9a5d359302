# Atomic sections end innermost first. Ending an outer section while one
# begun inside it is still open is refused and changes nothing; releasing the
# outer section's object (on its own thread or another) cancels it when the
# inner one ends, which meanwhile works as before. Sections left open by a
# generator, a thread, an asyncio task or a process that ends are cancelled
# there, and nobody waits for them. Read-only and locked sections closed out
# of order keep the inner one in force. A randomized model drives nested
# sections through every way of ending, in any order and from other threads.
import asyncio
import contextlib
import gc
import threading

import pytest

import kovrel
from helpers import memo, model_run, on_thread, raised


@memo(singleton=True)
class Box:
    def __init__(self):
        self.x = 0
        self.items = kovrel.list([1, 2])
        self.raw = kovrel.bytearray(b"abc")


def state(box):
    return box.x, list(box.items), bytes(box.raw)


START = (0, [1, 2], b"abc")
READ_ONLY = "kovrel read_only context forbids mutation"
INNER_OPEN = "atomic '{}' failed: a section begun inside it is still open"
DONE = "atomic 'cancel' failed: operation already completed"
OWNER_ENDED = "atomic 'close' failed: the section was cancelled when the thread or task that began it ended"


@pytest.fixture
def box(workspace):
    kovrel.open("p")
    b = Box()
    kovrel.commit()
    return b


def reopen(workspace):
    kovrel.commit()
    kovrel.close()
    gc.collect()
    kovrel._init(str(workspace))
    kovrel.open("p")
    return Box()


def assert_no_section_left(box):
    """Commits run, and another thread mutates without waiting."""
    kovrel.commit()
    saved = box.x

    def elsewhere():
        box.x = -1
        return box.x

    assert on_thread(elsewhere) == -1
    box.x = saved
    kovrel.commit()


@contextlib.contextmanager
def atomic():
    """The `with` form a program builds over begin_atomic."""
    section = kovrel.begin_atomic()
    try:
        yield section
    except BaseException:
        section.cancel()
        raise
    section.close()


@pytest.mark.never_crash
@pytest.mark.parametrize("outer_end", ["close", "cancel"])
@pytest.mark.parametrize("inner_end", ["close", "cancel"])
def test_an_outer_section_does_not_end_before_the_one_inside_it(box, workspace, outer_end, inner_end):
    outer = kovrel.begin_atomic()
    box.x = 1
    middle = kovrel.begin_atomic()
    box.items.append("middle")
    inner = kovrel.begin_atomic()
    box.raw.extend(b"inner")
    seen = state(box)
    for section in (outer, middle):
        assert raised(getattr(section, outer_end)) == (RuntimeError, INNER_OPEN.format(outer_end))
        assert state(box) == seen
    # Everything is still open and in use.
    assert raised(kovrel.commit) == (RuntimeError, "kvl.commit cannot run inside an active kvl.atomic")
    box.x = 2
    getattr(inner, inner_end)()
    assert raised(getattr(outer, outer_end)) == (RuntimeError, INNER_OPEN.format(outer_end))
    middle.close()
    getattr(outer, outer_end)()
    kept = (2, [1, 2, "middle"], b"abc" + (b"inner" if inner_end == "close" else b""))
    if inner_end == "cancel":
        kept = (1,) + kept[1:]
    want = kept if outer_end == "close" else START
    assert state(box) == want
    assert (outer.close(), raised(inner.cancel)) == (None, (RuntimeError, DONE))
    assert_no_section_left(box)
    assert state(reopen(workspace)) == want


@pytest.mark.never_crash
@pytest.mark.parametrize("inner_end", ["close", "cancel", "release", "release elsewhere"])
def test_a_released_outer_section_is_cancelled_when_the_inner_one_ends(box, workspace, inner_end):
    outer = kovrel.begin_atomic()
    box.x = 1
    inner = [kovrel.begin_atomic()]
    box.items.append("inner")
    del outer
    # The inner section works on, inside the outer one.
    assert state(box) == (1, [1, 2, "inner"], b"abc")
    box.raw.extend(b"more")
    assert raised(kovrel.commit) == (RuntimeError, "kvl.commit cannot run inside an active kvl.atomic")
    if inner_end == "release":
        inner.clear()
    elif inner_end == "release elsewhere":
        on_thread(inner.clear)
    else:
        getattr(inner[0], inner_end)()
        assert inner[0].close() is None
    # Nobody could keep what the outer section held: all of it is undone.
    assert state(box) == START
    assert_no_section_left(box)
    assert state(reopen(workspace)) == START


def suspended(body):
    """A generator that runs `body` inside a `with` section, stopping in it."""
    def gen():
        with atomic():
            body()
            yield
            body()
    g = gen()
    next(g)
    return g


@pytest.mark.never_crash
@pytest.mark.parametrize("fail", [False, True])
def test_a_with_block_left_while_a_generator_holds_a_section_inside_it(box, workspace, fail):
    def change():
        box.items.append("gen")

    with pytest.raises(RuntimeError, match="atomic '(close|cancel)' failed: a section begun inside it") as info:
        with atomic():
            box.x = 1
            g = suspended(change)
            if fail:
                raise KeyError("body")
    if fail:
        assert isinstance(info.value.__context__, KeyError)
    # The outer section's object goes with the error's traceback: its
    # section ends with the generator's, whichever way that goes.
    del info
    gc.collect()
    assert state(box) == (1, [1, 2, "gen"], b"abc")
    with pytest.raises(StopIteration):
        next(g)
    assert state(box) == START
    assert_no_section_left(box)
    assert state(reopen(workspace)) == START


@pytest.mark.never_crash
@pytest.mark.parametrize("end", ["throw", "close", "release"])
def test_a_generator_that_ends_with_a_section_open_cancels_it(box, end):
    def change():
        box.x = 5

    def bare():
        section = kovrel.begin_atomic()  # noqa: F841  (released with the frame)
        change()
        yield

    def started_bare():
        g = bare()
        next(g)
        return g

    for make in (lambda: suspended(change), started_bare):
        g = make()
        assert box.x == 5
        if end == "throw":
            with pytest.raises(ValueError):
                g.throw(ValueError("in the generator"))
        elif end == "close":
            g.close()
        else:
            del g
        assert state(box) == START
        assert_no_section_left(box)


@pytest.mark.never_crash
@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_thread_that_ends_with_sections_open_cancels_them(box, workspace):
    kept = []

    def leaves_them_open():
        kept.append(kovrel.begin_atomic())
        box.x = 1
        kept.append(kovrel.begin_atomic())
        box.items.append("thread")

    def dies_with_one():
        section = kovrel.begin_atomic()  # noqa: F841
        box.x = 2
        raise KeyError("thread body")

    for body in (leaves_them_open, dies_with_one):
        t = threading.Thread(target=body)
        t.start()
        t.join(20)
        # Nobody waits for the dead thread's sections.
        assert on_thread(lambda: state(box)) == START
        assert state(box) == START
        assert_no_section_left(box)
    # The objects still held tell their owner that nothing was kept.
    for section in kept:
        assert raised(section.close) == (RuntimeError, OWNER_ENDED)
        assert raised(section.cancel) == (RuntimeError, DONE)
    kept.clear()
    assert state(reopen(workspace)) == START


@pytest.mark.never_crash
def test_a_task_that_ends_with_async_sections_open_cancels_them(box, workspace):
    kept = []

    async def leaves_them_open():
        kept.append(kovrel.begin_async_atomic())
        box.x = 1
        kept.append(kovrel.begin_async_atomic())
        box.items.append("task")

    async def dies_with_one():
        section = kovrel.begin_async_atomic()  # noqa: F841  (kept by the error's traceback)
        box.x = 2
        raise KeyError("task body")

    async def main():
        for body, idle in [(leaves_them_open, False), (dies_with_one, False), (leaves_them_open, True)]:
            t = asyncio.create_task(body())
            with contextlib.suppress(KeyError):
                await t
            if body is dies_with_one:
                # A mutation first: not refused for the finished task.
                box.x = 0
            if idle:
                # Nothing runs on the loop: the task's end alone lets a
                # waiting thread through.
                waiter = threading.Thread(target=lambda: setattr(box, "x", 3))
                waiter.start()
                while waiter.is_alive():
                    await asyncio.sleep(0.01)
                assert box.x == 3
                box.x = 0
            # The next task reads and writes, begins and commits as if the
            # finished one had never begun its sections.
            assert state(box) == START
            box.x = 4
            section = kovrel.begin_async_atomic()
            box.x = 0
            section.close()
            kovrel.commit()

    asyncio.run(main())
    for section in kept:
        assert raised(section.close) == (RuntimeError, OWNER_ENDED)
    kept.clear()
    assert_no_section_left(box)
    assert state(reopen(workspace)) == START


@pytest.mark.never_crash
@pytest.mark.parametrize("where", ["main", "thread"])
def test_sections_open_at_exit_are_cancelled_and_the_rest_is_kept(second, where):
    result = second.run(f"""
        import threading
        @lambda c: kovrel._wrap_memo_type(c, singleton=True)
        class Box:
            def __init__(self):
                self.before = 0
                self.inside = 0
        kovrel.open("p")
        box = Box()
        kovrel.commit()
        box.before = 1  # not committed yet: the close at exit keeps it
        kept = []
        def open_sections():
            kept.append(kovrel.begin_atomic())
            box.inside = 1
            kept.append(kovrel.begin_atomic())
            box.inside = 2
        if "{where}" == "main":
            open_sections()
        else:
            t = threading.Thread(target=open_sections)
            t.start()
            t.join()
        print("exiting")
    """, timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")
    result = second.run("""
        @lambda c: kovrel._wrap_memo_type(c, singleton=True)
        class Box:
            pass
        kovrel.open("p", "r")
        print(Box().before, Box().inside)
    """)
    assert (result.returncode, result.stdout) == (0, "1 0\n"), result.stderr


@pytest.mark.never_crash
def test_read_only_sections_closed_out_of_order_keep_the_inner_one_in_force(box):
    def refused():
        return raised(lambda: setattr(box, "x", 9)) == (RuntimeError, READ_ONLY)

    outer = kovrel.begin_read_only()
    inner = kovrel.begin_read_only()
    outer.close()
    assert kovrel._in_read_only() and refused()

    async def task_view():
        return kovrel._in_read_only()

    # A task made now inherits the inner section only.
    assert asyncio.run(task_view())
    third = kovrel.begin_read_only()
    inner.close()
    assert kovrel._in_read_only() and refused()
    outer.close()
    third.close()
    assert not kovrel._in_read_only() and not refused()
    assert box.x == 9
    # In order, as before; a new section after them all is a section of its own.
    for order in ([0, 1], [1, 0]):
        sections = [kovrel.begin_read_only(), kovrel.begin_read_only()]
        for i in order:
            assert kovrel._in_read_only()
            sections[i].close()
        assert not kovrel._in_read_only()


def test_locked_sections_closed_out_of_order_log_their_own_changes(box):
    outer = kovrel.begin_locked()
    box.x = 1
    inner = kovrel.begin_locked()
    outer.close()
    kovrel.open("q")
    Box().x = 2
    inner.close()
    assert [name for name, _ in outer.get_mutation_log()] == ["p"]
    assert [name for name, _ in inner.get_mutation_log()] == ["q"]
    assert raised(outer.close)[0] is RuntimeError


def test_random_nested_sections_in_any_order_match_the_model(box, workspace):
    rng, rounds = model_run(150)
    model = [0, [1, 2], b"abc"]
    # Open sections, outermost first: [object holder (empty once released),
    # model at its begin]. A released section stays until it ends.
    stack = []

    def snapshot():
        return [model[0], list(model[1]), model[2]]

    def mutate():
        kind = rng.randrange(3)
        if kind == 0:
            model[0] = rng.randrange(1000)
            box.x = model[0]
        elif kind == 1:
            v = rng.choice([rng.randrange(100), "s" * rng.randrange(20)])
            box.items.append(v)
            model[1].append(v)
        else:
            b = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 9)))
            box.raw.extend(b)
            model[2] += b

    def ended_innermost(kept):
        nonlocal model
        holder, saved = stack.pop()
        if not kept:
            model = saved
        # Released sections below it end with it, undoing what they held.
        while stack and not stack[-1][0]:
            model = stack.pop()[1]

    for _ in range(rounds):
        op = rng.random()
        live = [i for i, (holder, _) in enumerate(stack) if holder]
        if op < 0.2 and len(stack) < 5:
            stack.append(([kovrel.begin_atomic()], snapshot()))
        elif op < 0.45 and live:
            i = rng.choice(live)
            holder = stack[i][0]
            how = rng.choice(["close", "cancel", "release", "release elsewhere"])
            innermost = i == len(stack) - 1
            if how in ("close", "cancel"):
                outcome = raised(getattr(holder[0], how))
                if innermost:
                    assert outcome == ("ok", None)
                    ended_innermost(how == "close")
                else:
                    assert outcome == (RuntimeError, INNER_OPEN.format(how))
            else:
                if how == "release":
                    holder.clear()
                else:
                    on_thread(holder.clear)
                if innermost:
                    ended_innermost(False)
        else:
            mutate()
        assert state(box) == tuple(model)
        if not stack and rng.random() < 0.15:
            box = reopen(workspace)
            assert state(box) == tuple(model)
    while stack:
        holder, _ = stack[-1]
        holder[0].close()
        ended_innermost(True)
    assert state(box) == tuple(model)
    assert_no_section_left(box)
    assert state(reopen(workspace)) == tuple(model)
