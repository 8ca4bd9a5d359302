# Memo classes and chain builders of the release tests, shared with the
# second interpreters they start (a class is found again by its module and
# name).
import kovrel

from helpers import memo


@memo(singleton=True)
class ChainRoot:
    def __init__(self):
        self.head = None
        self.keep = None


@memo
class Link:
    def __init__(self, i, child):
        self.i = i
        self.child = child


@memo(immutable=True)
class FrozenLink:
    def __init__(self, i, child):
        self.i = i
        self.child = child


# How link i holds link i - 1, by i % 6: a plain reference, a persistent
# list, tuple or dict of a mutable link, a reference from an immutable
# child embedded in an immutable link, a reference to that immutable link.
# Every kind of cascading release follows every other along the chain.
def link(i, child):
    step = i % 6
    if child is None or step == 0:
        return Link(i, child)
    if step == 1:
        return Link(i, [child])
    if step == 2:
        return Link(i, (child,))
    if step == 3:
        return Link(i, {"c": child})
    if step == 4:
        return FrozenLink(i, FrozenLink(-i, child))
    return Link(i, child)


def chain(n, keep_at=None):
    """The head of a chain of n links (link n - 1 first), and the link at
    keep_at (None without one)."""
    head, kept = None, None
    for i in range(n):
        head = link(i, head)
        if i == keep_at:
            kept = head
    return head, kept


def plain_chain(n):
    """A chain of n plain links (readable back from Python), head first."""
    head = None
    for i in range(n):
        head = Link(i, head)
    return head


def walk(head):
    """The i of every link of a plain chain, head first (no recursion)."""
    out = []
    while head is not None:
        out.append(head.i)
        head = head.child
    return out
