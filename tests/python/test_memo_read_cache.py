# Member values read again: a memo object serves the values it read until
# anything may have changed them. Each test reads a value (twice, so that a
# kept one would be served), makes the change and reads again: a write
# through the object, through another Python object of the same stored
# object and through a user's __init__; a follower's refresh while a writer
# in another process commits; a close and a reopen. (Cancelled atomic
# sections and snapshots have no Python functions yet: the module tests in
# tests/cpp cover them.)
import time

import pytest

import kovrel
import memo_models as m
from helpers import memo


@memo
class Holder:
    pass


@memo
class View:
    pass


def read_twice(obj, name):
    first = getattr(obj, name)
    second = getattr(obj, name)
    assert first == second
    return second


@pytest.mark.never_crash
def test_own_writes_through_any_python_object_are_read_back(workspace):
    kovrel.open("p")
    holder = Holder()
    values = m.VALUES
    for step, (old, new) in enumerate(zip(values, values[1:] + values[:1])):
        a = Holder()
        a.v = old
        holder.r = a
        b = kovrel.getattr_as(holder, "r", View)
        assert read_twice(a, "v") == old and read_twice(b, "v") == old
        # Through the same Python object, then through the other one.
        a.v = new
        assert (a.v, b.v) == (new, new), step
        b.v = old
        assert (a.v, b.v) == (old, old), step
        del b.v
        with pytest.raises(AttributeError):
            a.v
        a.v = new
        if step % 5 == 0:
            kovrel.commit()
        assert (read_twice(a, "v"), b.v) == (new, new), step
    # A kept str and bytes come back as the very objects read (immutable),
    # a reference as the object itself, every time.
    a.s, a.b, a.r = "text", b"bytes", holder
    assert a.s is a.s and a.b is a.b and a.r is a.r is holder

    # Writes inside a user's __init__, between reads, through nested calls.
    @memo
    class Counter:
        def __init__(self, other):
            other.n = 1
            assert (other.n, other.n) == (1, 1)
            other.n += 1
            assert other.n == 2
            self.seen = other.n

    c = Counter(a)
    assert (c.seen, a.n) == (2, 2)
    kovrel.commit()


def test_a_follower_reads_every_state_a_writer_commits(workspace, second):
    kovrel.open("shared")
    m.Root("t0")
    kovrel.commit()
    kovrel.close()
    writer = second.start("""
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        for line in sys.stdin:
            i = int(line)
            root.count = i
            root.title = "t%d" % i
            kovrel.commit()
            print("committed", flush=True)
        kovrel.close()
    """)
    try:
        kovrel._init(str(workspace))
        kovrel.open("shared", "r")
        root = m.Root()
        assert (read_twice(root, "count"), read_twice(root, "title")) == (0, "t0")
        for i in range(1, 4):
            writer.stdin.write(f"{i}\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "committed\n"
            # The refresh thread takes the new state in (perhaps between the
            # two reads); until then the follower reads the state it has.
            deadline = time.monotonic() + 30
            while True:
                count, title = root.count, root.title
                if count == i:
                    break
                assert count == i - 1 and title in ("t%d" % (i - 1), "t%d" % i), (count, title)
                assert time.monotonic() < deadline, "the follower never read the new state"
                time.sleep(0.01)
            assert (title, read_twice(root, "title")) == ("t%d" % i, "t%d" % i)
            # An explicit refresh of the same state changes nothing.
            kovrel.refresh()
            assert (root.count, root.title) == (i, "t%d" % i)
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert writer.returncode == 0, writer.stderr.read()


@pytest.mark.never_crash
def test_close_and_reopen_serve_nothing_kept(workspace, second):
    kovrel.open("p")
    root = m.Root("before")
    assert read_twice(root, "title") == "before"
    kovrel.commit()
    kovrel.close()
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    changed = second.run("""
        import memo_models as m
        kovrel.open("p")
        m.Root().title = "after"
        kovrel.commit()
        kovrel.close()
    """)
    assert changed.returncode == 0, changed.stderr
    kovrel._init(str(workspace))
    kovrel.open("p")
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    assert read_twice(m.Root(), "title") == "after"
