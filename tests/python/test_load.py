# load and load_all: a graph of stored objects copied out as plain Python
# values, walked on a work list (deep chains load), cycles refused, shared
# objects loaded once per path, exclude and __load__ honoured at the top.
import os

import pytest

import kovrel

from helpers import memo, model_run, raised

pytestmark = pytest.mark.never_crash

SANITIZER = os.environ.get("KVL_BUILD_DIR", "").rstrip("/").endswith("build-san")


@memo
class Node:
    def __init__(self, value=None, next=None):
        self.value = value
        self.next = next


@memo
class Depth:
    def __init__(self, child=None):
        self.child = child

    def __load__(self, depth=0):
        return {"depth": depth, "child": self.child}


@memo
class Plain:
    def __init__(self):
        self.a = 1


class Foreign:
    """A type the module does not know, answering __load__."""

    def __init__(self, payload):
        self.payload = payload

    def __load__(self):
        return ["foreign", self.payload]


def test_load_table(p):
    shared = Node("shared")
    top = Node(1)
    top.left = shared
    top.right = shared
    top.items = [1, 2.5, "x", None, True, (shared, 3)]
    top.mapping = {"k": shared, 1: [1]}
    top.members = kovrel.set([1, 2])
    expected_shared = {"value": "shared", "next": None}
    loaded = kovrel.load(top)
    assert loaded == {"value": 1, "next": None, "left": expected_shared, "right": expected_shared,
                      "items": [1, 2.5, "x", None, True, (expected_shared, 3)],
                      "mapping": {"k": expected_shared, 1: [1]}, "members": [1, 2]}
    # Plain containers, not the stored ones; the shared object loaded twice.
    assert type(loaded["items"]) is list and type(loaded["items"][5]) is tuple
    assert type(loaded["mapping"]) is dict and type(loaded["members"]) is list
    assert loaded["left"] is not loaded["right"]
    # Values of the module's own kinds load alike from Python.
    assert kovrel.load([shared, {"a": (1,)}, {2}]) == [expected_shared, {"a": (1,)}, [2]]
    assert kovrel.load(7) == 7 and kovrel.load("s") == "s"
    assert kovrel.load(Foreign(shared)) == ["foreign", expected_shared]
    assert kovrel.load_all(Foreign(1)).payload == 1  # load_all ignores the top __load__
    kovrel.commit()
    assert kovrel.load(kovrel.fetch(kovrel.uuid(top)))["left"] == expected_shared


def test_load_refusals(p):
    a = Node("a")
    a.next = a
    b = Node("b", [Node("c")])
    b.next.append(b)  # a cycle through a list
    holder = Node(b"bytes")
    cases = [
        (lambda: kovrel.load(a), RecursionError, "Recursive loading detected"),
        (lambda: kovrel.load(b), RecursionError, "Recursive loading detected"),
        (lambda: kovrel.load_all(a), RecursionError, "Recursive loading detected"),
        (lambda: kovrel.load(holder), RuntimeError, "__load__ not implemented for type: bytes"),
        (lambda: kovrel.load(a, exclude="next"), TypeError, "Invalid argument type. Exclude shoud be a sequence"),
        (lambda: kovrel.load(a, exclude={"next"}), TypeError, "Invalid argument type. Exclude shoud be a sequence"),
        (lambda: kovrel.load([a], exclude=["next"]), TypeError, "Exclude is only supported for memo objects"),
        (lambda: kovrel.load(Depth(), exclude=["child"]), AttributeError,
         "Cannot exclude values when __load__ is implemented"),
        (lambda: kovrel.load(), TypeError, None),
    ]
    for call, kind, text in cases:
        got = raised(call)
        assert got[0] is kind, (got, text)
        if text is not None:
            assert got[1] == text
    # exclude leaves the named fields out, at the top only.
    assert kovrel.load(a, exclude=["next"]) == {"value": "a"}
    assert kovrel.load(Node(1, Node(2)), exclude=("value",)) == {"next": {"value": 2, "next": None}}


def test_load_passes_keywords_to_load_methods_by_signature(p):
    inner = Depth(Plain())
    outer = Depth(inner)
    assert kovrel.load(outer, depth=2, unrelated=5) == {"depth": 2, "child": {"depth": 2, "child": {"a": 1}}}
    assert kovrel.load(outer) == {"depth": 0, "child": {"depth": 0, "child": {"a": 1}}}
    # load_all skips the top object's own __load__, not the nested ones'.
    assert kovrel.load_all(outer, depth=2) == {"child": {"depth": 2, "child": {"a": 1}}}
    # A __load__ giving back its own object is a cycle.

    class Self:
        def __load__(self):
            return self

    assert raised(lambda: kovrel.load(Self())) == (RecursionError, "Recursive loading detected")


def test_a_long_chain_loads_on_a_work_list(p):
    length = 10**4 if SANITIZER else 10**5
    head = None
    for i in range(length):
        head = Node(i, head)
    kovrel.commit()
    loaded = kovrel.load(head)
    count = 0
    while loaded is not None:
        assert loaded["value"] == length - 1 - count
        loaded = loaded["next"]
        count += 1
    assert count == length
    # Nesting of plain containers goes the same way.
    nested = []
    for _ in range(length):
        nested = [nested]
    depth = 0
    out = kovrel.load(nested)
    while out:
        out = out[0]
        depth += 1
    assert depth == length


def test_load_model(workspace):
    """Random graphs of memo objects and containers, loaded before and after
    a commit and a reopen, against the same graph built from plain values."""
    rng, rounds = model_run(30)
    kovrel.open("p")
    for _ in range(rounds):
        objects = []

        def make(level):
            choice = rng.randrange(8 if level < 4 else 3)
            if choice == 0:
                return rng.choice([None, True, 0, -5, 2**40, 1.5, "", "text"])
            if choice == 1 and objects:
                return rng.choice(objects)  # shared, never a cycle: earlier objects only
            if choice == 2:
                return rng.randrange(100)
            if choice == 3:
                return [make(level + 1) for _ in range(rng.randrange(4))]
            if choice == 4:
                return tuple(make(level + 1) for _ in range(rng.randrange(4)))
            if choice == 5:
                return {rng.choice(["a", "b", 1, 2]): make(level + 1) for _ in range(rng.randrange(3))}
            if choice == 6:
                return kovrel.list([make(level + 1) for _ in range(rng.randrange(3))])
            node = Node(make(level + 1), make(level + 1))
            objects.append(node)
            return node

        def expected(value):
            if isinstance(value, Node):
                return {"value": expected(value.value), "next": expected(value.next)}
            if isinstance(value, (list, kovrel.types.List)):
                return [expected(v) for v in value]
            if isinstance(value, (tuple, kovrel.types.Tuple)):
                return tuple(expected(v) for v in value)
            if isinstance(value, (dict, kovrel.types.Dict)):
                return {k: expected(v) for k, v in value.items()}
            return value

        top = Node(make(0), make(0))
        want = expected(top)
        assert kovrel.load(top) == want
        address = kovrel.uuid(top)
        kovrel.tags(top).add("model")  # kept across the reopen
        kovrel.commit()
        if rng.randrange(2):
            kovrel.close()
            kovrel._init(str(workspace))
            kovrel.open("p")
        assert kovrel.load(kovrel.fetch(address)) == want


@memo(immutable=True)
class Leaf:
    def __init__(self, n):
        self.n = n


@memo(immutable=True)
class Packed:
    def __init__(self):
        self.leaf = Leaf(1)
        self.mapping = {"a": (1, 2), 3: [Leaf(2)]}
        self.members = {4}
        self.items = (5, [6, 7])


def test_load_reads_into_immutable_images_and_their_views(p):
    packed = kovrel.materialized(Packed())
    want = {"leaf": {"n": 1}, "mapping": {"a": (1, 2), 3: ({"n": 2},)}, "members": [4], "items": (5, (6, 7))}
    assert kovrel.load(packed) == want
    kovrel.commit()
    again = kovrel.fetch(kovrel.uuid(packed))
    assert kovrel.load(again) == want
    assert kovrel.load(again, exclude=["mapping", "members"]) == {"leaf": {"n": 1}, "items": (5, (6, 7))}
    assert kovrel.load(again.mapping) == {"a": (1, 2), 3: ({"n": 2},)}
