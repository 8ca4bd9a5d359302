# Several Python objects of one stored object: getattr_as gives a second
# one (of another memo type) beside the first. References are taken and
# given back, attributes read and written through any of them, with commits
# between; a child process runs the steps and is killed with SIGKILL right
# after its last commit (or drops every Python object and closes), and a
# fresh read/write open here (which drops what the collector listed) must
# find the stored object whenever the last commit left it referenced, every
# attribute equal to what was committed. Inside the child every Python
# object of the stored object must read what was last written through any
# of them, and must stay readable while held (a release elsewhere must not
# delete it).
#
# The fixed sequences are the orders that matter: the collector listed the
# object (unreferenced at a commit) through one Python object and a second
# one takes the reference; the reverse; a read that maps the first one's
# bytes in between; a holder that goes while another still stands for the
# stored object. The randomized run mixes all of these; KVL_TEST_ROUNDS
# sets its rounds (default 12), KVL_TEST_SEED the seed.
import json
import os
import random
import signal
import subprocess

import pytest

import kovrel
import memo_models as m

CHILD = """
import gc, json, sys
import kovrel
import memo_models as m
from helpers import memo

@memo(id="larvik-ateliers/kovrel/tests/SecondView")
class View:
    pass

steps, end = json.loads(sys.argv[1]), sys.argv[2]
kovrel.open("second")
root = m.Root("second")
views = {"a": m.Point(1, "y" * 40)}
views["a"].z = b"\\x00z" * 9
root.h = views["a"]
current = {"x": 1, "y": "y" * 40, "z": b"\\x00z" * 9}
kovrel.commit()
for step in steps:
    op = step[0]
    if op == "view":
        views[step[1]] = kovrel.getattr_as(root, "h", View)
    elif op == "ref":
        setattr(root, step[2], views[step[1]])
    elif op == "unref":
        delattr(root, step[1])
    elif op == "write":
        setattr(views[step[1]], step[2], step[3].encode() if step[2] == "z" else step[3])
        current[step[2]] = getattr(views[step[1]], step[2])
    elif op == "drop":
        del views[step[1]]
        gc.collect()
    elif op == "commit":
        kovrel.commit()
    for name, view in views.items():
        got = {k: getattr(view, k) for k in current}
        assert got == current, (step, name, got, current)
kovrel.commit()
if end == "close":
    views.clear()
    gc.collect()
    kovrel.commit()
    kovrel.close()
print("committed", flush=True)
sys.stdin.readline()
"""


def run_child(second, steps, end):
    """Runs the steps in a child killed with SIGKILL after its last commit."""
    # The steps go as arguments; the child says when its last commit is done.
    argv = second._argv(CHILD) + [json.dumps(steps), end]
    child = subprocess.Popen(argv, cwd=second.root, env=second.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline()
        if line.strip() != "committed":
            child.kill()
            _, err = child.communicate(timeout=60)
            pytest.fail(f"child failed before its last commit: {err}")
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
        child.stdin.close()


def expected(steps):
    """The slots referring to the object and its attributes at the last
    commit (the child commits after its last step)."""
    slots = {"h"}
    values = {"x": 1, "y": "y" * 40, "z": b"\x00z" * 9}
    for step in steps:
        if step[0] == "ref":
            slots.add(step[2])
        elif step[0] == "unref":
            slots.discard(step[1])
        elif step[0] == "write":
            values[step[2]] = step[3].encode() if step[2] == "z" else step[3]
    return slots, values


def check_reopened(workspace, steps):
    slots, values = expected(steps)
    kovrel.open("second")
    root = m.Root()
    present = sorted(n for n in ("h", "r1", "r2") if n in root.__dict__)
    assert present == sorted(slots)
    for name in slots:
        obj = getattr(root, name)
        got = {k: getattr(obj, k) for k in values}
        assert got == values, (name, got, values)
    del root
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))


# Each sequence starts with the object held by root.h and the first Python
# object "a"; "b" and "c" are further Python objects of it (getattr_as).
SEQUENCES = {
    # Listed at a commit (root.h let go), then referenced through the other
    # Python object and committed.
    "listed_then_referenced_through_a": [
        ["view", "b"], ["unref", "h"], ["commit"], ["ref", "a", "r1"]],
    "listed_then_referenced_through_b": [
        ["view", "b"], ["unref", "h"], ["commit"], ["ref", "b", "r1"]],
    # A read between the commit and the reference maps the bytes of one.
    "read_in_between": [
        ["view", "b"], ["unref", "h"], ["commit"], ["write", "b", "y", "changed"], ["commit"],
        ["ref", "a", "r1"], ["commit"], ["write", "a", "x", 7]],
    # Referenced through the first, given back through the second, taken
    # again through the first.
    "referenced_released_referenced": [
        ["view", "b"], ["ref", "a", "r1"], ["unref", "h"], ["commit"], ["unref", "r1"], ["commit"],
        ["ref", "a", "r2"]],
    # Three Python objects; the one the collector listed goes first.
    "three_objects_the_listed_one_goes": [
        ["view", "b"], ["view", "c"], ["unref", "h"], ["commit"], ["drop", "b"], ["ref", "c", "r1"],
        ["commit"], ["drop", "c"], ["write", "a", "z", "zz"]],
    # Listed through the first; the reference is taken through another
    # Python object that goes before the next commit (the first stays
    # listed unless that commit looks at it again).
    "listed_then_referenced_through_one_that_goes": [
        ["view", "b"], ["unref", "h"], ["commit"], ["ref", "b", "r1"], ["drop", "b"], ["commit"]],
    # Listed through the first, which takes the reference and goes: its
    # entry passes to the second, which must not stay listed.
    "listed_one_takes_the_reference_and_goes": [
        ["view", "b"], ["unref", "h"], ["commit"], ["ref", "a", "r1"], ["drop", "a"], ["commit"]],
    # One Python object goes (the first, which the language cache holds
    # too, or the second) while the last reference lets go: the object is
    # still held by the other and must stay readable.
    "first_goes_then_release": [
        ["view", "b"], ["drop", "a"], ["unref", "h"], ["write", "b", "y", "still here"], ["commit"],
        ["ref", "b", "r1"]],
    "second_goes_then_release": [
        ["view", "b"], ["ref", "b", "r1"], ["commit"], ["drop", "b"], ["unref", "h"], ["unref", "r1"],
        ["write", "a", "y", "still here"], ["ref", "a", "r2"]],
}


@pytest.mark.never_crash
@pytest.mark.parametrize("end", ["kill", "close"])
@pytest.mark.parametrize("name", sorted(SEQUENCES))
def test_second_objects_of_one_stored_object(workspace, second, name, end):
    kovrel.close()
    steps = SEQUENCES[name]
    run_child(second, steps, end)
    kovrel._init(str(workspace))
    check_reopened(workspace, steps)


def random_steps(rng):
    steps, views, slots = [], ["a"], {"h"}
    for _ in range(rng.randrange(4, 30)):
        op = rng.choice(["view", "ref", "unref", "write", "drop", "commit", "commit"])
        if op == "view" and "h" in slots and len(views) < 4:
            name = "bcd"[len(views) - 1] if len(views) - 1 < 3 else None
            if name and name not in views:
                steps.append(["view", name])
                views.append(name)
        elif op == "ref":
            slot = rng.choice(["h", "r1", "r2"])
            steps.append(["ref", rng.choice(views), slot])
            slots.add(slot)
        elif op == "unref" and slots:
            slot = rng.choice(sorted(slots))
            steps.append(["unref", slot])
            slots.discard(slot)
        elif op == "write":
            key = rng.choice("xyz")
            value = rng.randrange(-2**40, 2**40) if key == "x" else "v" * rng.randrange(60)
            steps.append(["write", rng.choice(views), key, value])
        elif op == "drop" and len(views) > 1:
            name = rng.choice(views)
            steps.append(["drop", name])
            views.remove(name)
        elif op == "commit":
            steps.append(["commit"])
    # The stored object must be referenced at the end for the check to see
    # it; which Python object takes the last reference varies.
    if not slots:
        steps.append(["ref", rng.choice(views), "r1"])
    return steps


@pytest.mark.never_crash
def test_random_orders_of_second_objects(workspace, second):
    seed = int(os.environ.get("KVL_TEST_SEED", random.randrange(2**32)))
    rounds = int(os.environ.get("KVL_TEST_ROUNDS", 12))
    rng = random.Random(seed)
    print("seed", seed)
    kovrel.close()
    for round_ in range(rounds):
        steps = random_steps(rng)
        run_child(second, steps, rng.choice(["kill", "kill", "close"]))
        kovrel._init(str(workspace))
        try:
            check_reopened(workspace, steps)
        except Exception as e:
            raise AssertionError(f"round {round_}, steps {steps}") from e
        kovrel.close()
        # Each round starts from a prefix of its own.
        for path in workspace.glob("second*"):
            path.unlink()
