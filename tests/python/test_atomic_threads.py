# An atomic section whose object is released on another thread than the one
# that began it: the release cancels it there (or, while a section begun
# inside it is still open, at that section's end), gives back the atomic
# mutex and the owner record, and leaves no section on the workspace: the
# owner's thread may never come back for it.

import threading
import time

import pytest

import kovrel
from helpers import memo, on_thread


@memo(singleton=True)
class Box:
    def __init__(self):
        self.x = 0
        self.items = kovrel.list([1, 2])


def state(box):
    return box.x, list(box.items)


def free_for_everyone(box):
    """No section is left: commits run, another thread mutates and begins
    a section of its own without waiting."""
    kovrel.commit()

    def elsewhere():
        box.x = 7
        section = kovrel.begin_atomic()
        box.x = 8
        section.cancel()
        return box.x

    assert on_thread(elsewhere) == 7
    box.x = 0
    kovrel.commit()


@pytest.fixture
def box(workspace):
    kovrel.open("p")
    b = Box()
    kovrel.commit()
    return b


@pytest.mark.never_crash
def test_section_released_on_another_thread_is_cancelled_there(box):
    held = [kovrel.begin_atomic()]
    box.x = 42
    box.items.append("gone")
    # The last reference goes on the other thread.
    on_thread(held.clear)
    assert state(box) == (0, [1, 2])
    free_for_everyone(box)


@pytest.mark.never_crash
@pytest.mark.parametrize("inner_end", ["close", "cancel"])
def test_outer_section_released_elsewhere_ends_with_the_section_inside_it(box, inner_end):
    held = [kovrel.begin_atomic()]
    box.x = 1
    inner = kovrel.begin_atomic()
    box.items.append("inner")
    # Sections end innermost first: the outer one waits for the inner end.
    on_thread(held.clear)
    assert state(box) == (1, [1, 2, "inner"])
    box.x = 2
    getattr(inner, inner_end)()
    # Nobody holds the outer section: the inner end cancelled it too.
    assert state(box) == (0, [1, 2])
    assert inner.close() is None
    free_for_everyone(box)


@pytest.mark.never_crash
def test_reads_of_another_thread_wait_for_the_section_and_see_its_outcome(box):
    # The section's own reads keep nothing for the lock-free read path: a
    # value kept there would reach the other thread before the cancel.
    section = kovrel.begin_atomic()
    box.x = 99
    assert (box.x, box.x) == (99, 99)
    seen = []
    reader = threading.Thread(target=lambda: seen.append(box.x))
    reader.start()
    time.sleep(0.2)
    assert seen == []
    section.cancel()
    reader.join(10)
    assert seen == [0]
    free_for_everyone(box)
