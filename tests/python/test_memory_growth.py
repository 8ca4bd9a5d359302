# Memory of a long-running program stays bounded: memo objects created and
# dropped in an open prefix, and a prefix opened and closed again and again,
# leave nothing behind in malloc once warmed up. Measured as malloc in use
# (glibc's mallinfo2), which the page cache's and the object layer's
# bookkeeping live in; the interpreter's own objects live in its arenas.
import ctypes
import gc

import pytest

import kovrel
from helpers import memo


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _mallinfo2():
    try:
        function = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    function.restype = _MallInfo2
    return function


_MALLINFO2 = _mallinfo2()
needs_mallinfo2 = pytest.mark.skipif(_MALLINFO2 is None, reason="malloc in use is read through glibc's mallinfo2")


def malloc_in_use():
    gc.collect()
    info = _MALLINFO2()
    return info.uordblks + info.hblkhd


def growth_per_step(step, warm_up, measured):
    """Bytes of malloc in use gained per call of `step` over `measured` calls,
    after `warm_up` calls that fill the caches."""
    for i in range(warm_up):
        step(i)
    before = malloc_in_use()
    for i in range(warm_up, warm_up + measured):
        step(i)
    return (malloc_in_use() - before) / measured


@needs_mallinfo2
@pytest.mark.parametrize("keep", ["nothing", "the latest"])
def test_created_and_dropped_objects_leave_no_memory_behind(workspace, keep):
    # Each commit used to leave a version of every page it wrote (and a
    # page's worth of bytes for each one that several mappings shared), and
    # each version copied from a committed one held that one alive: about 100
    # bytes per object at a commit per 500 objects, until close().
    kovrel.open("churn")

    @memo
    class Node:
        def __init__(self, i):
            self.i = i
            self.name = f"node {i}"

    @memo(singleton=True)
    class Root:
        pass

    root = Root()

    def step(i):
        node = Node(i)
        if keep == "the latest":
            root.latest = node
        if i % 500 == 499:
            kovrel.commit()

    per_object = growth_per_step(step, warm_up=20_000, measured=40_000)
    assert per_object < 8, f"{per_object:.1f} bytes of malloc in use kept per object"
    assert root.latest.i == 59_999 if keep == "the latest" else not hasattr(root, "latest")


@needs_mallinfo2
def test_opening_and_closing_a_prefix_leaves_no_memory_behind(workspace):
    # A closed prefix's pages used to stay in the workspace's page cache (over
    # 100 KiB per cycle, up to the cache size), and its slabs, holding the
    # prefix, in the slab cache (the first 60 cycles or so). No autocommit:
    # its thread lets go of a closed prefix's fixture (a few hundred bytes)
    # at its next round only.
    kovrel.close()
    kovrel._init(str(workspace), {"autocommit": False})
    kovrel.open("main")
    kovrel.open("cycled")

    @memo(singleton=True)
    class Settings:
        def __init__(self):
            self.text = "kept " * 100

    Settings()
    kovrel.commit()
    kovrel.close("cycled")

    def step(i):
        kovrel.open("cycled")
        assert Settings().text == "kept " * 100
        kovrel.close("cycled")

    per_cycle = growth_per_step(step, warm_up=50, measured=300)
    assert per_cycle < 1024, f"{per_cycle:.0f} bytes of malloc in use kept per open and close"


@needs_mallinfo2
@pytest.mark.parametrize("kind", ["list", "tuple", "dict", "set", "bytearray"])
def test_collections_replaced_again_and_again_leave_no_memory_behind(workspace, kind):
    # Each step stores a new collection in the root's attribute, so the one
    # before loses its last reference and is released at the next commit.
    kovrel.open("churn")

    @memo(singleton=True)
    class Root:
        pass

    make = {
        "list": lambda i: kovrel.list([i, f"item {i}", 2.5]),
        "tuple": lambda i: kovrel.tuple((i, f"item {i}", 2.5)),
        "dict": lambda i: kovrel.dict({i: f"item {i}", "k": i}),
        "set": lambda i: kovrel.set({i, f"item {i}", 2.5}),
        "bytearray": lambda i: kovrel.bytearray(b"x" * (i % 64 + 1)),
    }[kind]
    root = Root()

    def step(i):
        root.latest = make(i)
        if i % 500 == 499:
            kovrel.commit()

    per_step = growth_per_step(step, warm_up=5_000, measured=10_000)
    assert per_step < 16, f"{per_step:.1f} bytes of malloc in use kept per {kind} stored and replaced"
    assert root.latest == make(14_999)
