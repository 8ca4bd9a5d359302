# Atomic sections over many objects Python holds across them: objects read
# (and some written, uncommitted) before a section, a random few changed
# inside it, the section cancelled or closed at random, nested at random.
# After every section end, every held object is read back against a model:
# attributes, references to held and to new objects, lists, tuples, dicts,
# sets, weak sets, byte arrays and tags; again after commits and reopens.
# A section step that left some object's state from before the section in
# place (a writable mapping, a cached value), or reset one too few at a
# cancel, shows here as a held object that reads otherwise than the model.
import pytest

import kovrel
from helpers import memo, model_run

TAGS = ("red", "green", "blue")


@memo
class Held:
    def __init__(self, i):
        self.i = i
        self.n = 0
        self.s = ""
        self.items = kovrel.list([i])
        self.d = kovrel.dict({"k": i})
        self.st = kovrel.set([i])
        self.raw = kovrel.bytearray(bytes([i % 256]))
        self.t = kovrel.tuple((i,))
        self.ws = kovrel.weak_set()
        self.ref = None


@memo
class Fresh:
    def __init__(self, v):
        self.v = v


@memo(singleton=True)
class Roster:
    def __init__(self):
        self.all = kovrel.list()


def new_model(i):
    return {"n": 0, "s": "", "items": [i], "d": {"k": i}, "st": {i}, "raw": bytes([i % 256]),
            "t": (i,), "ws": set(), "ref": None, "tags": set()}


def copy_model(model):
    return [{k: (v.copy() if isinstance(v, (list, dict, set)) else v) for k, v in m.items()} for m in model]


def read(o):
    """Everything the model keeps of one object but its tags, as plain values."""
    ref = o.ref
    if ref is None:
        ref_value = None
    elif isinstance(ref, Held):
        ref_value = ("held", ref.i)
    else:
        ref_value = ("fresh", ref.v)
    return {"n": o.n, "s": o.s, "items": list(o.items), "d": dict(o.d), "st": set(o.st), "raw": bytes(o.raw),
            "t": tuple(o.t), "ws": {x.i for x in o.ws}, "ref": ref_value}


def check(held, model, where):
    for i, o in enumerate(held):
        want = {k: v for k, v in model[i].items() if k != "tags"}
        assert o.i == i, where
        assert read(o) == want, (where, i)
    for tag in TAGS:
        assert {o.i for o in kovrel.find(Held, tag)} == {i for i, m in enumerate(model) if tag in m["tags"]}, \
            (where, tag)


def change(rng, held, model, i):
    """One random change of held object i, made and modelled."""
    o, m = held[i], model[i]
    kind = rng.randrange(14)
    if kind == 0:
        m["n"] = rng.randrange(10**6)
        o.n = m["n"]
    elif kind == 1:
        # Strings of several sizes: a member's record is replaced by one of
        # another size.
        m["s"] = "x" * rng.choice([0, 3, 40, 300])
        o.s = m["s"]
    elif kind == 2:
        v = rng.choice([rng.randrange(100), "v" * rng.randrange(20), None])
        o.items.append(v)
        m["items"].append(v)
    elif kind == 3 and m["items"]:
        j = rng.randrange(len(m["items"]))
        v = rng.randrange(1000)
        o.items[j] = v
        m["items"][j] = v
    elif kind == 4 and m["items"]:
        j = rng.randrange(len(m["items"]))
        del o.items[j]
        del m["items"][j]
    elif kind == 5:
        k = rng.choice(["k", "a", "b", 7])
        v = rng.choice([rng.randrange(100), "w" * rng.randrange(30)])
        o.d[k] = v
        m["d"][k] = v
    elif kind == 6 and m["d"]:
        k = rng.choice(sorted(m["d"], key=repr))
        del o.d[k]
        del m["d"][k]
    elif kind == 7:
        v = rng.randrange(20)
        if v in m["st"]:
            o.st.discard(v)
            m["st"].discard(v)
        else:
            o.st.add(v)
            m["st"].add(v)
    elif kind == 8:
        b = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
        o.raw.extend(b)
        m["raw"] += b
    elif kind == 9:
        j = rng.randrange(len(m["raw"]))
        v = rng.randrange(256)
        o.raw[j] = v
        m["raw"] = m["raw"][:j] + bytes([v]) + m["raw"][j + 1:]
    elif kind == 10:
        t = tuple(rng.randrange(50) for _ in range(rng.randrange(4)))
        o.t = kovrel.tuple(t)
        m["t"] = t
    elif kind == 11:
        j = rng.randrange(len(held))
        if j in m["ws"]:
            o.ws.discard(held[j])
            m["ws"].discard(j)
        else:
            o.ws.add(held[j])
            m["ws"].add(j)
    elif kind == 12:
        pick = rng.randrange(3)
        if pick == 0:
            o.ref, m["ref"] = None, None
        elif pick == 1:
            j = rng.randrange(len(held))
            o.ref, m["ref"] = held[j], ("held", j)
        else:
            v = rng.randrange(1000)
            o.ref, m["ref"] = Fresh(v), ("fresh", v)
    else:
        tag = rng.choice(TAGS)
        if tag in m["tags"]:
            kovrel.tags(o).remove(tag)
            m["tags"].discard(tag)
        else:
            kovrel.tags(o).add(tag)
            m["tags"].add(tag)


def reopen(workspace):
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p", autocommit=False)
    return list(Roster().all)


@pytest.mark.never_crash
def test_held_objects_read_back_the_model_after_every_section_and_reopen(workspace):
    rng, rounds = model_run(300)
    count = 60
    kovrel.open("p", autocommit=False)
    roster = Roster()
    held = [Held(i) for i in range(count)]
    roster.all.extend(held)
    del roster
    model = [new_model(i) for i in range(count)]
    kovrel.commit()

    stack = []  # (section, model before it)
    for step in range(rounds):
        op = rng.random()
        if op < 0.3 and len(stack) < 3:
            # Every held object read (its mappings and cached values made)
            # just before the section, at times.
            if rng.random() < 0.5:
                check(held, model, ("before", step))
            stack.append((kovrel.begin_atomic(), copy_model(model)))
        elif op < 0.55 and stack:
            section, saved = stack.pop()
            if rng.random() < 0.5:
                section.cancel()
                model = saved
            else:
                section.close()
            check(held, model, ("after", step))
        elif op < 0.6 and not stack:
            kovrel.commit()
            if rng.random() < 0.4:
                held = reopen(workspace)
                check(held, model, ("reopened", step))
        else:
            # A random few objects, the same one at times twice: inside a
            # section, or between sections, where they stay uncommitted and
            # the next section must take back only its own changes.
            for _ in range(rng.randrange(1, 5)):
                # Half of them among a few: an object changed between
                # sections is changed again inside the next one.
                i = rng.randrange(8) if rng.random() < 0.5 else rng.randrange(count)
                for _ in range(rng.choice([1, 1, 2])):
                    change(rng, held, model, i)
            if rng.random() < 0.2:
                check(held, model, ("inside" if stack else "between", step))
    while stack:
        section, saved = stack.pop()
        section.cancel()
        model = saved
    check(held, model, "end")
    kovrel.commit()
    held = reopen(workspace)
    check(held, model, "end, reopened")


@pytest.mark.never_crash
@pytest.mark.parametrize("reopened", [False, True])
@pytest.mark.parametrize("again_inside", [False, True])
def test_a_field_slot_a_cancel_took_back_is_not_written_later(workspace, reopened, again_inside):
    # The first reference stored in `ref` (None until then) gives the field
    # a slot of its own; the cancel takes that slot back, and the next
    # reference must get one anew, not go to the slot no class names (lost
    # at the next reopen, or refused).
    kovrel.open("p", autocommit=False)
    roster = Roster()
    roster.all.extend([Held(0), Held(1)])
    del roster
    kovrel.commit()
    a, b = list(Roster().all)
    if reopened:
        del a, b
        a, b = reopen(workspace)
    section = kovrel.begin_atomic()
    a.ref = b
    section.cancel()
    assert a.ref is None
    section = kovrel.begin_atomic() if again_inside else None
    b.ref = a
    b.ref = Fresh(7)
    a.ref = b
    if section:
        section.close()
    kovrel.commit()
    a, b = reopen(workspace)
    assert (a.ref.i, b.ref.v) == (1, 7)
