# Tags keep immutable objects alive as they keep mutable ones: a tagged
# immutable object, or the host of a tagged embedded view, stays stored
# while nothing else holds it and is found by its tags; the last tag removed
# lets it go. Passive tags keep nothing.
import gc

import pytest

import kovrel
from helpers import memo, model_run


@memo(immutable=True)
class Pt:
    def __init__(self, name, v):
        self.name = name
        self.v = v


@memo(immutable=True)
class Line:
    def __init__(self, a, b, name):
        self.a = a
        self.b = b
        self.name = name


def names(*terms):
    return sorted(o.name for o in kovrel.find(*terms))


def values(*terms):
    return sorted((o.name, o.v) for o in kovrel.find(*terms))


def reopen(root):
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(root))
    kovrel.open("p")


# The target's name is its kind.
def new_top():
    return kovrel.materialized(Pt("top", 7))


def new_view():
    # The view keeps its host alive; the host goes with the last of them.
    line = kovrel.materialized(Line(Pt("view", 7), Pt("other", 8), "host"))
    return line.a


# Steps of the cases: each takes the target (None once let go) and gives it
# back.
def tag(*tags, passive=False):
    def step(obj):
        kovrel.tags(obj, passive=passive).add(*tags)
        return obj

    return step


def untag(*tags):
    def step(obj):
        kovrel.tags(obj).remove(*tags)
        return obj

    return step


def drop(obj):
    return None


def commit(obj):
    kovrel.commit()
    return obj


CASES = [
    # (case, steps, kept: the object's tags found after the steps)
    ("tag, drop, commit", [tag("x"), drop, commit], {"x"}),
    ("tag, commit, drop, commit", [tag("x"), commit, drop, commit], {"x"}),
    ("two tags at once", [tag("x", "y"), drop, commit], {"x", "y"}),
    ("untag then commit", [tag("x"), commit, untag("x"), drop, commit], set()),
    ("added and removed in one transaction", [tag("x"), untag("x"), drop, commit], set()),
    ("removed and added in one transaction", [tag("x"), commit, untag("x"), tag("x"), drop, commit], {"x"}),
    ("passive only", [tag("q", passive=True), drop, commit], set()),
    ("passive and active", [tag("q", passive=True), tag("x"), drop, commit], {"x", "q"}),
    ("active removed, passive left", [tag("q", passive=True), tag("x"), commit, untag("x"), drop, commit], set()),
]


def gone():
    # Nothing of the object is left: not its class's list, nor its host's.
    return names(Pt) == [] and names(Line) == []


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", ["top", "view"])
@pytest.mark.parametrize("case,steps,kept", CASES, ids=[c[0] for c in CASES])
def test_a_tag_keeps_an_immutable_object_until_its_last_tag_goes(workspace, kind, case, steps, kept):
    kovrel.open("p")
    obj = new_top() if kind == "top" else new_view()
    for step in steps:
        obj = step(obj)
    del obj
    gc.collect()
    kovrel.commit()
    expected = [(kind, 7)]
    for _ in range(2):
        for t in sorted(kept - {"q"}):
            assert values(t) == expected, (case, t)
        if "q" in kept:
            assert values(Pt, "q") == expected, case
        if not kept:
            assert gone(), case
            assert names("x") == [] and names(Pt, "q") == []
        elif kind == "view":
            # The host stays whole: both its views and its own values.
            assert names(Line) == ["host"] and names(Pt) == ["other", "view"]
        reopen(workspace)


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", ["top", "view"])
def test_tags_removed_one_by_one_keep_the_object_until_the_last(workspace, kind):
    kovrel.open("p")
    obj = new_top() if kind == "top" else new_view()
    kovrel.tags(obj).add("x", "y")
    del obj
    kovrel.commit()
    for t, left in (("x", ["y"]), ("y", [])):
        (obj,) = [o for o in kovrel.find(t)]
        kovrel.tags(obj).remove(t)
        del obj
        gc.collect()
        reopen(workspace)
        assert names("x") == []
        if left:
            assert values("y") == [(kind, 7)]
        else:
            assert names("y") == [] and gone()


@pytest.mark.never_crash
def test_tags_count_among_an_immutable_objects_references(workspace):
    kovrel.open("p")
    top = new_top()
    assert kovrel.getrefcount(top) == 0
    kovrel.tags(top).add("x", "y")
    kovrel.tags(top, passive=True).add("q")
    assert kovrel.getrefcount(top) == 2
    kovrel.tags(top).remove("x")
    kovrel.commit()
    assert kovrel.getrefcount(top) == 1


@pytest.mark.never_crash
def test_random_tags_of_immutable_objects_and_views_agree_with_a_model(workspace):
    rng, rounds = model_run(150)
    kovrel.open("p")
    TAGS = ["t%d" % i for i in range(5)]
    # Passive tags have names of their own: a key is stored in one form.
    PASSIVE = ["q0", "q1"]
    # name -> {"v": value, "host": host name or None, "tags": {tag: passive}}
    model = {}
    hosts = {}  # host name -> names of its two children
    held = {}  # name -> Python object held by the test
    flushed = {}  # name -> tags applied at the last commit
    serial = [0]

    def fresh(prefix):
        serial[0] += 1
        return "%s%d" % (prefix, serial[0])

    def make():
        if rng.random() < 0.5:
            name = fresh("p")
            model[name] = {"v": rng.randrange(-10**12, 10**12), "host": None, "tags": {}}
            held[name] = kovrel.materialized(Pt(name, model[name]["v"]))
            return
        host, a, b = fresh("h"), fresh("a"), fresh("b")
        for child in (a, b):
            model[child] = {"v": rng.randrange(10**9), "host": host, "tags": {}}
        line = kovrel.materialized(Line(Pt(a, model[a]["v"]), Pt(b, model[b]["v"]), host))
        hosts[host] = (a, b)
        # Views are held, not the host: they keep it alive.
        for child, view in ((a, line.a), (b, line.b)):
            if rng.random() < 0.7:
                held[child] = view
        if not any(c in held for c in (a, b)):
            held[a] = line.a

    def alive_names():
        # Stored after a commit: held by Python, or an active tag applied.
        alive = set()
        for name, entry in model.items():
            if entry["host"] is None and (name in held or any(not p for p in flushed[name].values())):
                alive.add(name)
        for host, children in hosts.items():
            if any(c in held or any(not p for p in flushed[c].values()) for c in children):
                alive.update(children)
        return alive

    def check():
        alive = alive_names()
        found = {}
        for o in kovrel.find(Pt):
            found[o.name] = o.v
        assert set(found) == alive
        for name in alive:
            assert found[name] == model[name]["v"], name
        for t in TAGS:
            tagged = {n: model[n]["v"] for n in alive if t in flushed[n]}
            assert {o.name: o.v for o in kovrel.find(t)} == tagged, t
        for t in PASSIVE:
            assert set(names(Pt, t)) == {n for n in alive if t in flushed[n]}, t
        # Forget what the store let go.
        for name in [n for n in model if n not in alive]:
            del model[name]
            flushed.pop(name, None)
        for host in [h for h, cs in hosts.items() if cs[0] not in model]:
            del hosts[host]

    def take_up(t):
        # In a function of its own: a loop variable left bound to the last
        # object found would hold it past the model's knowledge.
        for o in kovrel.find(t):
            if o.name in model and o.name not in held and rng.random() < 0.5:
                held[o.name] = o

    for _ in range(3):
        make()
    for _ in range(rounds):
        step = rng.random()
        if step < 0.15:
            make()
        elif step < 0.5 and held:
            name = rng.choice(sorted(held))
            passive = rng.random() < 0.25
            t = rng.choice(PASSIVE if passive else TAGS)
            kovrel.tags(held[name], passive=passive).add(t)
            model[name]["tags"][t] = passive
        elif step < 0.7 and held:
            name = rng.choice(sorted(held))
            if model[name]["tags"]:
                t = rng.choice(sorted(model[name]["tags"]))
                kovrel.tags(held[name]).remove(t)
                del model[name]["tags"][t]
        elif step < 0.85 and held:
            del held[rng.choice(sorted(held))]
        elif step < 0.95:
            gc.collect()
            kovrel.commit()
            for name in model:
                flushed[name] = dict(model[name]["tags"])
            check()
        else:
            held.clear()
            gc.collect()
            for name in model:
                flushed[name] = dict(model[name]["tags"])
            reopen(workspace)
            check()
        # A dropped stored object is taken up again by its tags.
        if rng.random() < 0.2 and model:
            take_up(rng.choice(TAGS))
    held.clear()
    gc.collect()
    for name in model:
        flushed[name] = dict(model[name]["tags"])
    reopen(workspace)
    check()
