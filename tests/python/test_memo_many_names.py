# One object with many attribute names, as an index object holds them:
# once a program has looked up a share of a class's names, every name is
# found through a table of the class's names kept in memory. Each test reads
# every name (so that the table is built), makes a change that adds, takes
# or gives names, and reads again: this process's own sets and deletes; a
# follower's refresh while a writer in another process adds names; a close,
# another process's adds and a reopen. (Cancelled atomic sections and
# snapshots have no Python functions yet: tests/cpp covers them.)
import os
import random
import time

import pytest

import kovrel
import memo_models as m
from helpers import memo

COUNT = 300


@memo
class Wide:
    pass


def name(i):
    return "n%d" % i


def fill(obj, indexes):
    for i in indexes:
        setattr(obj, name(i), i)


def read_all(obj, count):
    for i in range(count):
        assert getattr(obj, name(i)) == i, name(i)


def reopen(workspace):
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")


@pytest.mark.never_crash
def test_this_process_adds_deletes_and_sets_names_again(workspace):
    kovrel.open("p")
    m.Root("t").wide = Wide()
    fill(m.Root().wide, range(COUNT))
    kovrel.commit()
    reopen(workspace)
    wide = m.Root().wide
    read_all(wide, COUNT)
    other = Wide()
    # A name no object of the class has is no attribute; once one object
    # holds it, the others read None for it.
    with pytest.raises(AttributeError):
        other.added
    wide.added = "new"
    assert (wide.added, other.added) == ("new", None)
    for i in range(COUNT, COUNT + 40):
        setattr(other, name(i), i)
        assert getattr(other, name(i)) == i and getattr(wide, name(i)) is None
    del wide.n7
    with pytest.raises(AttributeError):
        wide.n7
    wide.n7 = "again"
    assert wide.n7 == "again"
    kovrel.commit()
    assert (wide.added, other.n320, wide.n7) == ("new", 320, "again")


def test_a_follower_finds_the_names_a_writer_adds(workspace, second):
    kovrel.open("shared")
    fill(m.Root("t"), range(COUNT))
    kovrel.commit()
    kovrel.close()
    writer = second.start("""
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        for line in sys.stdin:
            start = int(line)
            for i in range(start, start + 10):
                setattr(root, "n%d" % i, i)
            kovrel.commit()
            print("committed", flush=True)
        kovrel.close()
    """)
    try:
        kovrel._init(str(workspace))
        kovrel.open("shared", "r")
        root = m.Root()
        read_all(root, COUNT)
        for start in range(COUNT, COUNT + 30, 10):
            writer.stdin.write(f"{start}\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "committed\n"
            # The refresh thread takes the new state in; until then the
            # names are unknown here.
            deadline = time.monotonic() + 30
            while True:
                try:
                    assert getattr(root, name(start)) == start
                    break
                except AttributeError:
                    assert time.monotonic() < deadline, "the follower never found the new names"
                    time.sleep(0.01)
            read_all(root, start + 10)
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert writer.returncode == 0, writer.stderr.read()


def test_names_another_process_adds_between_close_and_reopen(workspace, second):
    kovrel.open("p")
    fill(m.Root("t"), range(COUNT))
    kovrel.commit()
    reopen(workspace)
    read_all(m.Root(), COUNT)
    kovrel.close()
    added = second.run("""
        import memo_models as m
        kovrel.open("p")
        root = m.Root()
        for i in range(300, 340):
            setattr(root, "n%d" % i, i)
        root.n0 = "changed"
        kovrel.commit()
        kovrel.close()
    """)
    assert added.returncode == 0, added.stderr
    kovrel._init(str(workspace))
    kovrel.open("p")
    root = m.Root()
    assert root.n0 == "changed"
    for i in range(1, COUNT + 40):
        assert getattr(root, name(i)) == i, name(i)


@pytest.mark.never_crash
def test_a_wide_object_reads_the_names_asked_for_first_after_an_open(workspace):
    # The first names after an open are looked for near where the pool put
    # them (names and their pool records are made in about the same order);
    # names given or taken in another order, and deleted ones, must read as
    # set whichever comes first.
    wide_count = 100_000 if "libasan" not in os.environ.get("LD_PRELOAD", "") else 5_000
    kovrel.open("p")
    m.Root("t").wide = Wide()
    wide = m.Root().wide
    # A few names first made by another object of the class, so that their
    # pool records are older than their place among the wide object's.
    early = Wide()
    for i in range(0, wide_count, 997):
        setattr(early, name(i + 3), "early")
    for i in range(wide_count):
        setattr(wide, name(i), i)
        if i % 1000 == 999:
            kovrel.commit()
    expected = {name(i): i for i in range(wide_count)}
    for i in range(5, wide_count, 1499):
        delattr(wide, name(i))
        del expected[name(i)]
    wide.n1 = "one"
    expected["n1"] = "one"
    kovrel.commit()
    firsts = [name(0), name(wide_count - 1), name(wide_count // 2), name(5), name(3),
              name(wide_count + 7), name(1), name(wide_count - 2)]
    for first in firsts:
        reopen(workspace)
        wide = m.Root().wide
        for asked in [first] + firsts[:3]:
            if asked in expected:
                assert getattr(wide, asked) == expected[asked], asked
            else:
                assert getattr(wide, asked, "absent") in ("absent", None), asked
    reopen(workspace)
    wide = m.Root().wide
    for key, value in expected.items():
        assert getattr(wide, key) == value, key


@memo
class WideView:
    pass


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_names_read_in_order_show_every_write_of_either_object(workspace, seed):
    # Names read in ascending order are mostly answered from the index block
    # the name before came from. Two Python objects of one stored object
    # write in turn (names added, set again and deleted, so that the index
    # grows, splits and shrinks under the other's reads), commits and
    # reopens come at random points, and each full pass in order, from a
    # random name on, compares every name with what was last written.
    rng = random.Random(seed)
    total = COUNT + 200
    kovrel.open("p")
    m.Root("t").wide = Wide()
    fill(m.Root().wide, range(COUNT))
    model = {name(i): i for i in range(COUNT)}
    kovrel.commit()

    def objects():
        return m.Root().wide, kovrel.getattr_as(m.Root(), "wide", WideView)

    first, second = objects()
    for step in range(30):
        writer = rng.choice((first, second))
        for _ in range(rng.randrange(1, 60)):
            key = name(rng.randrange(total))
            if key in model and rng.random() < 0.4:
                delattr(writer, key)
                del model[key]
            else:
                model[key] = rng.randrange(-2**40, 2**40)
                setattr(writer, key, model[key])
        roll = rng.random()
        if roll < 0.3:
            kovrel.commit()
        elif roll < 0.4:
            kovrel.commit()
            first = second = None
            reopen(workspace)
            first, second = objects()
        start = rng.randrange(total)
        for reader in (first, second):
            for i in list(range(start, total)) + list(range(start)):
                key = name(i)
                assert getattr(reader, key, None) == model.get(key), (step, key)
