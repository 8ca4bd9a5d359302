# The prefix functions: open modes and arguments, close, drop, commit,
# state numbers, and the waits for a state number (blocking and asyncio),
# within one process and between two.
import asyncio
import os
import threading
import time

import pytest

import kovrel
import memo_models as m


def make_read_only(name):
    """Creates the prefix (read/write) and opens it again read-only."""
    kovrel.open(name, "rw")
    kovrel.close(name)
    kovrel.open(name, "r")


def test_open_modes(workspace):
    with pytest.raises(RuntimeError, match="^Prefix: a not found$"):
        kovrel.open("a", "r")
    with pytest.raises(RuntimeError, match="^Prefix: a not found$"):
        kovrel.open("a", "")
    assert not (workspace / "a.kvl").exists()
    for name, mode in [("w", "w"), ("rw", "rw"), ("wr", "wr"), ("none", None)]:
        assert (kovrel.open(name) if mode is None else kovrel.open(name, mode)) is None
        assert (workspace / f"{name}.kvl").is_file()
    assert sorted(p for p, _ in kovrel._get_mutable_prefixes()) == ["none", "rw", "w", "wr"]
    with pytest.raises(RuntimeError, match="^Invalid access type: x$"):
        kovrel.open("b", "x")
    with pytest.raises(RuntimeError, match="^Invalid access type: rx$"):
        kovrel.open("b", "rx")
    assert not (workspace / "b.kvl").exists()
    # The empty mode is read-only.
    kovrel.close("w")
    kovrel.open("w", "")
    assert "w" not in [p for p, _ in kovrel._get_mutable_prefixes()]


def test_a_second_open_keeps_the_first_mode_and_makes_it_current(workspace):
    kovrel.open("p", "rw")
    kovrel.open("q", "rw")
    assert kovrel._get_current_prefix()[0] == "q"
    kovrel.open("p", "r")
    name, uuid = kovrel._get_current_prefix()
    assert name == "p" and isinstance(uuid, int) and uuid > 0
    assert ("p", uuid) in kovrel._get_mutable_prefixes()
    # Closing the current prefix falls back to the one made current before.
    kovrel.close("p")
    assert kovrel._get_current_prefix()[0] == "q"


def test_open_arguments(workspace):
    with pytest.raises(TypeError, match="^Invalid argument type: lock_flags$"):
        kovrel.open("p", lock_flags=None)
    for key in ("slab_size", "meta_io_step_size", "page_io_step_size"):
        with pytest.raises(TypeError, match=f"^Invalid argument type: {key}$"):
            kovrel.open("p", **{key: "1"})
        with pytest.raises(OverflowError):
            kovrel.open("p", **{key: 1 << 40})
    with pytest.raises(TypeError):
        kovrel.open(1)
    with pytest.raises(TypeError):
        kovrel.open("p", 1)
    assert not (workspace / "p.kvl").exists()
    kovrel.open(prefix_name="p", open_mode="rw", autocommit=0, slab_size=None, lock_flags={"timeout": 1},
                meta_io_step_size=None, page_io_step_size=None)
    assert kovrel._get_current_prefix()[0] == "p"


def test_state_numbers(workspace):
    kovrel.open("p")
    assert kovrel.get_state_num() == kovrel.get_state_num("p")
    assert kovrel.get_state_num(finalized=True) == kovrel.get_state_num() - 1
    assert kovrel.get_state_num(prefix="p", finalized=True) == kovrel.get_state_num() - 1
    make_read_only("r")
    assert kovrel.get_state_num("r", True) == kovrel.get_state_num("r")


def test_close_drop_and_commit_of_nothing(workspace):
    assert kovrel.close("nope") is None
    assert kovrel.drop("nope") is None
    assert kovrel.drop("nope", False) is None
    assert kovrel.commit() is None
    kovrel.open("p")
    assert kovrel.commit() is None
    assert kovrel.commit("p") is None
    make_read_only("r")
    with pytest.raises(RuntimeError, match="^Prefix: r is not opened as read/write$"):
        kovrel.commit("r")
    with pytest.raises(TypeError, match="^Invalid argument type$"):
        kovrel.drop(1)
    with pytest.raises(TypeError, match="^Invalid argument type$"):
        kovrel.drop("p", True, 3)
    # A str that names no prefix fails as in the other prefix functions.
    for call in (kovrel.drop, kovrel.open, kovrel.close, kovrel.commit):
        with pytest.raises(ValueError, match="^embedded null character$"):
            call("a\0b")
        with pytest.raises(UnicodeEncodeError):
            call("\udcff")
    assert kovrel.refresh() is False
    kovrel.close()
    kovrel.close()


def test_drop_of_an_open_prefix_closes_it_and_removes_its_file(workspace):
    kovrel.open("p")
    kovrel.open("q")
    kovrel.drop("q", True)
    assert not (workspace / "q.kvl").exists()
    assert [p for p, _ in kovrel._get_mutable_prefixes()] == ["p"]
    assert kovrel._get_current_prefix()[0] == "p"
    with pytest.raises(RuntimeError, match="^Prefix with name q not found$"):
        kovrel.get_state_num("q")
    kovrel.open("q")
    assert kovrel.get_state_num("q") == 2


def test_wait_refusals(workspace):
    kovrel.open("w")
    make_read_only("r")
    cases = [
        (lambda: kovrel.wait("r", 0), ValueError, "state number have to be greater than 0"),
        (lambda: kovrel.wait("r", -3), ValueError, "state number have to be greater than 0"),
        (lambda: kovrel.wait("r", 1, -1), ValueError, "timeout have to be a positive integer"),
        (lambda: kovrel.wait("w", 1), RuntimeError, "wait() not supported for read-write prefix"),
        (lambda: kovrel.wait("missing", 1), RuntimeError, "Prefix: missing not found"),
        (lambda: kovrel._async_wait(None, "r", 0), ValueError, "state number have to be greater than 0"),
        (lambda: kovrel._async_wait(None, "missing", 1), RuntimeError, "async_wait() requires prefix to be opened"),
    ]
    for call, error, message in cases:
        with pytest.raises(error) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError):
        kovrel.wait("r")


def test_wait_for_a_reached_state_and_a_timeout(workspace):
    make_read_only("r")
    reached = kovrel.get_state_num("r")
    assert kovrel.wait("r", reached) is True
    assert kovrel.wait(prefix="r", state=reached, timeout=0) is True
    started = time.monotonic()
    assert kovrel.wait("r", reached + 1, 200) is False
    assert time.monotonic() - started >= 0.19
    # wait opens a prefix that is not open, read-only.
    kovrel.close("r")
    assert kovrel.wait("r", reached) is True
    assert "r" not in [p for p, _ in kovrel._get_mutable_prefixes()]


def test_waiters_of_a_closed_prefix_are_released(workspace):
    make_read_only("r")
    state = kovrel.get_state_num("r") + 5
    results = []
    thread = threading.Thread(target=lambda: results.append(kovrel.wait("r", state, 0)))
    thread.start()
    time.sleep(0.2)
    assert results == []
    kovrel.close("r")
    thread.join(10)
    assert results == [False]

    async def main():
        kovrel.open("r", "r")
        loop = asyncio.get_running_loop()
        futures = [loop.create_future() for _ in range(3)]
        kovrel._async_wait(futures[0], "r", state)
        kovrel._async_wait(future=futures[1], prefix="r", state=state)
        futures[1].cancel()
        kovrel._async_wait(futures[2], "r", 1)
        assert await asyncio.wait_for(futures[2], 10) is None
        kovrel.close()
        with pytest.raises(RuntimeError, match="^Prefix r closed before reaching state"):
            await asyncio.wait_for(futures[0], 10)
        assert futures[1].cancelled()
    asyncio.run(main())


def test_async_wait_completes_on_its_loop(workspace):
    make_read_only("r")

    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        kovrel._async_wait(future, "r", kovrel.get_state_num("r"))
        # Completed on the loop's next iteration, not inside the call.
        assert not future.done()
        assert await asyncio.wait_for(future, 10) is None
    asyncio.run(main())


WRITER = """
    kovrel._init('.')
    kovrel.open('p', 'rw')
    print(kovrel.get_state_num('p', True), flush=True)
    sys.stdin.readline()
    kovrel.close()
"""


def test_a_reader_waits_for_a_writers_state(workspace, second):
    writer = second.start(WRITER)
    try:
        committed = int(writer.stdout.readline())
        kovrel.open("p", "r")
        assert kovrel.get_state_num("p") == committed
        assert kovrel.wait("p", committed, 1000) is True
        assert kovrel.wait("p", committed + 1, 300) is False
        # The writer holds the prefix: no second writer.
        kovrel.close("p")
        with pytest.raises(RuntimeError):
            kovrel.open("p", "rw")
    finally:
        writer.stdin.write("\n")
        writer.stdin.flush()
        assert writer.wait(30) == 0, writer.stderr.read()


def can_change_a_prefix():
    try:
        kovrel.list()
    except RuntimeError as e:
        return "not built yet" not in str(e)
    return True


@pytest.mark.skipif(not can_change_a_prefix(), reason="needs a function that changes a prefix (kovrel.list)")
def test_a_reader_follows_a_writers_commits(workspace, second):
    writer = second.start("""
        kovrel._init('.')
        kovrel.open('p', 'rw', autocommit=False)
        kovrel.commit()
        print("made", flush=True)
        for line in sys.stdin:
            kovrel.list([1, 2, 3])
            kovrel.commit()
            print(kovrel.get_state_num('p', True), flush=True)
        kovrel.close()
    """)
    try:
        # The reader opens the prefix once the writer has made it.
        assert writer.stdout.readline() == "made\n", writer.stderr.read()
        kovrel.open("p", "r")
        for _ in range(3):
            writer.stdin.write("\n")
            writer.stdin.flush()
            state = int(writer.stdout.readline())
            assert kovrel.wait("p", state, 10000) is True
            assert kovrel.get_state_num("p") >= state
    finally:
        writer.stdin.close()
        assert writer.wait(30) == 0, writer.stderr.read()


@pytest.mark.never_crash
@pytest.mark.parametrize("ending", ["", "import atexit; atexit._clear()"], ids=["atexit", "destructor"])
def test_a_writer_that_exits_without_close(workspace, second, ending):
    # Closed at exit by the module's atexit hook; without it (an embedding
    # program that never finalises is like this) by the library's static
    # destructor, after the interpreter is gone.
    result = second.run(f"""
        kovrel._init('.')
        kovrel.open('p', 'rw')
        kovrel.open('q', 'rw', autocommit=False)
        print(kovrel.get_state_num('p', True))
        {ending}
    """)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    kovrel.open("p", "rw")
    kovrel.open("q", "rw")
    assert kovrel.get_state_num("p", True) == int(result.stdout)


@pytest.mark.never_crash
def test_daemon_threads_waiting_at_exit(workspace, second):
    # The close at exit releases the waiters, which then ask for the GIL of
    # an interpreter that is finalizing: they end, the process exits
    # cleanly, and the exit-time commit is kept. Each run ends while the
    # threads wait (without a timeout, and with one), a few runs over.
    kovrel.open("r", "rw")
    kovrel.close("r")
    for run in range(3):
        result = second.run(f"""
            import threading
            import memo_models as m
            kovrel._init('.')
            kovrel.open('w', 'rw')
            m.Root().count = {run}
            kovrel.open('r', 'r')
            state = kovrel.get_state_num('r') + 10
            started = threading.Barrier(7)

            def waiter(timeout):
                started.wait()
                kovrel.wait('r', state, timeout)

            for timeout in (0, 0, 0, 60000, 60000, 60000):
                threading.Thread(target=waiter, args=(timeout,), daemon=True).start()
            started.wait()
            time.sleep(0.1)
            kovrel.open('w')
            m.Root().count = {run} + 100
        """)
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
        kovrel.open("w", "r")
        assert m.Root().count == run + 100
        kovrel.close("w")


@pytest.mark.never_crash
def test_threads_opening_closing_and_waiting(workspace):
    # Several threads open, close, refresh and wait on the same read-only
    # prefixes at random: every call ends (no lock stays taken, no waiter is
    # left behind) and fails, if at all, only with the expected messages.
    import random

    for name in ("a", "b"):
        kovrel.open(name, "rw")
        kovrel.close(name)
    expected = ("Prefix with name ", "kovrel: no default prefix exists")
    failures = []

    def worker(seed):
        rng = random.Random(seed)
        try:
            for _ in range(150):
                name = rng.choice("ab")
                action = rng.randrange(6)
                try:
                    if action == 0:
                        kovrel.open(name, "r")
                    elif action == 1:
                        kovrel.close(name)
                    elif action == 2:
                        assert kovrel.wait(name, 1, 0) is True
                    elif action == 3:
                        assert kovrel.wait(name, 50, 2) is False
                    elif action == 4:
                        assert kovrel.get_state_num(name) >= 1
                    else:
                        kovrel.refresh()
                        kovrel._get_current_prefix()
                except RuntimeError as e:
                    if not str(e).startswith(expected):
                        raise
        except BaseException as e:  # noqa: BLE001 - reported to the test
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(seed,)) for seed in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []
