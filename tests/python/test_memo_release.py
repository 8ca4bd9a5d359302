# Releasing long chains of stored objects: a chain whose links alternate
# between mutable and immutable memo objects, persistent lists, tuples and
# dicts, and immutable children embedded in their host, is let go by
# cutting it from the singleton root, by its last Python variable going
# away, or by a writer killed while only Python held it (the next
# read/write open collects it), on the main thread and on a thread with a
# 256 KiB stack. The part still referenced reads back, and the prefix
# takes a second chain after it. (That what nothing refers to is freed is
# checked by allocation in tests/cpp/object_model/collection.)
import os
import signal
import subprocess
import threading

import pytest

import kovrel
import release_models as m

SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# Without the work list a 256 KiB stack overflowed after a few hundred
# links, the main one after about 5,000 (the plain build shows both; the
# sanitizer build, many times slower, checks the memory accesses).
LINKS = 10_000 if SANITIZED else 100_000
SMALL_STACK_LINKS = 5_000 if SANITIZED else 20_000
# A plain chain beside the released one, read back whole at the end.
KEPT = 2_000


def on_stack(small, body):
    """Runs body() on this thread, or on a thread with a 256 KiB stack."""
    if not small:
        return body()
    errors = []

    def run():
        try:
            body()
        except BaseException as e:  # noqa: BLE001 - passed to the test's thread
            errors.append(e)

    old = threading.stack_size(256 * 1024)
    try:
        thread = threading.Thread(target=run)
        thread.start()
    finally:
        threading.stack_size(old)
    thread.join()
    if errors:
        raise errors[0]


def reopen(workspace):
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")


def check_after_release(workspace, links, small):
    """The open collects what is left to collect; the kept link and the
    plain chain read back; a second chain is stored and let go again."""
    reopen(workspace)
    root = m.ChainRoot()
    assert root.keep.i == links // 2
    assert m.walk(root.other) == list(reversed(range(KEPT)))

    def again():
        root.head, _ = m.chain(KEPT)
        kovrel.commit()
        root.head = root.keep = None
        kovrel.commit()

    on_stack(small, again)
    assert m.walk(root.other) == list(reversed(range(KEPT)))
    del root
    kovrel.commit()


CHILD = """
import signal, sys
import kovrel
import release_models as m
links = int(sys.argv[1])
kovrel.open("p")
root = m.ChainRoot()
root.other = m.plain_chain(int(sys.argv[2]))
head, root.keep = m.chain(links, links // 2)
kovrel.commit()
print(kovrel._get_current_prefix()[0], flush=True)
sys.stdin.readline()
"""


@pytest.mark.never_crash
@pytest.mark.parametrize("small", [False, True], ids=["main", "small_stack"])
@pytest.mark.parametrize("release", ["cut", "del", "kill"])
def test_long_chains_are_released_without_recursion(workspace, second, release, small):
    links = SMALL_STACK_LINKS if small else LINKS
    if release == "kill":
        argv = second._argv(CHILD) + [str(links), str(KEPT)]
        child = subprocess.Popen(argv, cwd=second.root, env=second.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = child.stdout.readline()
            if line.strip() != "p":
                child.kill()
                pytest.fail("child failed before its commit: " + child.communicate(timeout=60)[1])
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            for stream in (child.stdin, child.stdout, child.stderr):
                stream.close()
        # The open's collector drops the chain the child held in Python.
        on_stack(small, lambda: reopen(workspace))
        return check_after_release(workspace, links, small)

    kovrel.open("p")
    root = m.ChainRoot()
    root.other = m.plain_chain(KEPT)
    kovrel.commit()
    held = {}
    held["head"], root.keep = m.chain(links, links // 2)
    if release == "cut":
        root.head = held.pop("head")
    kovrel.commit()

    def let_go():
        if release == "cut":
            root.head = None
        else:
            held.clear()
        kovrel.commit()

    on_stack(small, let_go)
    del root
    check_after_release(workspace, links, small)
