# Memo classes and chain builders of the embedded-child tests, shared with
# the second interpreters they start (a class is found again by its module
# and name).
#
# A chain of hosts: each Host is an immutable object whose `held` is a
# container (of a given shape) of embedded Child instances, each child
# referring to the link before the host; the host refers to that link
# directly too (`prev`), so that the whole chain reads back from Python
# through references alone, while the children's references are counted
# beside them. Links are written as they are made, so that each is a
# reference of the next (a new one would be written inside it).
import kovrel
from helpers import memo


@memo(singleton=True)
class EmbedRoot:
    def __init__(self):
        self.count = 0
        self.filler = None


def heads(root):
    """The chains stored under the root (attributes n1, n2, ...)."""
    return [getattr(root, f"n{n}") for n in range(1, root.count + 1)]


def set_heads(root, values):
    for n, head in enumerate(values, 1):
        setattr(root, f"n{n}", head)
    root.count = len(values)


@memo
class Node:
    def __init__(self, i, prev):
        self.i = i
        self.prev = prev


@memo(immutable=True)
class Leaf:
    def __init__(self, i, prev):
        self.i = i
        self.prev = prev


@memo(immutable=True)
class Child:
    def __init__(self, i, target):
        self.i = i
        self.target = target


@memo(immutable=True)
class Host:
    def __init__(self, i, held, prev):
        self.i = i
        self.held = held
        self.prev = prev


# The containers a host holds its children in: a tuple, a list, a dict, a
# tuple nested in a tuple beside a plain value, and one child twice.
SHAPES = {
    "tuple": lambda i, child: (child,),
    "list": lambda i, child: [child],
    "dict": lambda i, child: {"c": child, "i": i},
    "nested": lambda i, child: ((child, i), "x"),
    "twice": lambda i, child: (child, child),
}

# What the children of host i refer to (the link before the host): a new
# mutable Node (itself referring to host i - 1), a new plain immutable Leaf
# (the same), host i - 1 itself (hosts refer to hosts), or Nodes and hosts
# by turns.
TARGETS = ("mutable", "immutable", "hosts", "alternating")


def chain(shape, target, n, direct=True):
    """The head of a chain of n hosts, and its description: (kind, i) of
    every link from the head, as `describe` reads it back. Without `direct`
    the hosts leave `prev` None: their children's references are the only
    ones that keep the chain (and only the head reads back)."""
    wrap = SHAPES[shape]
    prev, links = None, []
    for i in range(n):
        kind = target
        if target == "alternating":
            kind = "mutable" if i % 2 == 0 else "hosts"
        if kind == "mutable":
            prev = Node(i, prev)
            links.append(("Node", i))
        elif kind == "immutable":
            # Written at once: a reference, not a copy inside the next link.
            prev = kovrel.materialized(Leaf(i, prev))
            links.append(("Leaf", i))
        prev = kovrel.materialized(Host(i, wrap(i, Child(-i, prev)), prev if direct else None))
        links.append(("Host", i))
    links.reverse()
    return prev, links if direct else links[:1]


def describe(head):
    """(kind, i) of every link from the head, following `prev` (no
    recursion)."""
    out = []
    while head is not None:
        out.append((type(head).__name__, head.i))
        head = head.prev
    return out
