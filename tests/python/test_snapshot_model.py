# The strong test of snapshots: random changes of attributes, lists and
# dicts of memo objects and deletes of objects, committed at random; snapshots taken at random
# moments (of the head, with changes pending that must not show, and of
# earlier states by number) and kept while later commits run; each must read
# exactly the values recorded for its state, every time it is read, through
# find and by object id (objects made after its state do not exist in it),
# and a reader process must read the same through snapshots of those states.
# KVL_TEST_ROUNDS sets the number of steps (default 400), KVL_TEST_SEED the
# seed.
import copy
import json

import pytest

import kovrel
from helpers import memo, model_run


@memo
class Node:
    def __init__(self, ident):
        self.ident = ident
        self.value = 0
        self.items = kovrel.list()
        self.table = kovrel.dict()


def read_one(o):
    return {"value": o.value, "items": list(o.items), "table": {k: o.table[k] for k in o.table}}


def read_all(query):
    """What a snapshot (or the head) holds: ident -> value, items, table."""
    return {o.ident: read_one(o) for o in query}


READER = """
import json
sys.path.insert(0, sys.argv[1])
import test_snapshot_model as t


def main():
    # Locals: nothing of the module is left for the interpreter's exit.
    kovrel._init(".")
    kovrel.open("p", "r")
    out = {}
    uuids = json.loads(sys.argv[3])
    for state in json.loads(sys.argv[2]):
        with kovrel.snapshot(state) as s:
            found = {str(k): v for k, v in t.read_all(s.find(t.Node)).items()}
            # The same through ids: every object of the state, and none of
            # the objects made after it.
            by_id = {k: t.read_one(s.fetch(u)) for k, u in uuids.items() if s.exists(u)}
            assert by_id == found, (by_id, found)
            out[str(state)] = found
    print(json.dumps(out))


main()
"""


class Model:
    def __init__(self, rng):
        self.rng = rng
        self.objects = {}    # ident -> Node of the head
        self.uuids = {}      # ident -> its object id
        self.head = {}       # ident -> the values the head holds now
        self.committed = {}  # the values of the last commit
        self.states = {}     # state number -> the values committed at it
        self.held = []       # (snapshot, expected values, its view's token)
        # Head snapshots taken at one state share one view, so closing one
        # closes all: a token per view says whether it was closed.
        self.head_tokens = {}

    def random_value(self):
        kind = self.rng.randrange(4)
        if kind == 0:
            return self.rng.randrange(-10**6, 10**6)
        if kind == 1:
            return "s" * self.rng.choice([0, 1, 7, 40])
        if kind == 2:
            return None
        return self.rng.choice([1.5, -0.25, 2**62])

    def change(self):
        rng = self.rng
        if not self.objects or rng.random() < 0.1:
            ident = len(self.uuids)
            self.objects[ident] = Node(ident)
            self.uuids[ident] = kovrel.uuid(self.objects[ident])
            self.head[ident] = {"value": 0, "items": [], "table": {}}
            return
        ident = rng.choice(list(self.objects))
        obj, want = self.objects[ident], self.head[ident]
        kind = rng.randrange(5) if rng.random() < 0.97 else -1
        if kind == -1:
            # Its space may go to objects made later; snapshots of earlier
            # states still read it.
            kovrel.delete(obj)
            del self.objects[ident], self.head[ident]
        elif kind == 0:
            want["value"] = self.random_value()
            obj.value = want["value"]
        elif kind == 1:
            value = self.random_value()
            obj.items.append(value)
            want["items"].append(value)
        elif kind == 2 and want["items"]:
            at = rng.randrange(len(want["items"]))
            value = self.random_value()
            obj.items[at] = value
            want["items"][at] = value
        elif kind == 3:
            key = f"k{rng.randrange(6)}"
            value = self.random_value()
            obj.table[key] = value
            want["table"][key] = value
        elif want["table"]:
            key = rng.choice(list(want["table"]))
            del obj.table[key]
            del want["table"][key]

    def commit(self):
        kovrel.commit()
        self.committed = copy.deepcopy(self.head)
        self.states[kovrel.get_state_num("p", finalized=True)] = self.committed

    def take(self):
        if self.states and self.rng.random() < 0.5:
            state = self.rng.choice(list(self.states))
            self.held.append((kovrel.snapshot(state), self.states[state], {"closed": False}))
            return
        # The head: what was committed last, never the pending changes.
        state = kovrel.get_state_num("p", finalized=True)
        token = self.head_tokens.get(state)
        if token is None or token["closed"]:
            token = self.head_tokens[state] = {"closed": False}
        self.held.append((kovrel.snapshot(), self.committed, token))

    def check(self, snapshot, want, token):
        if token["closed"]:
            with pytest.raises(RuntimeError, match="^WorkspaceView is closed$"):
                snapshot.find(Node)
            return
        assert read_all(snapshot.find(Node)) == want
        # By id: the objects of the state read as recorded, later ones do not
        # exist there.
        for ident in self.rng.sample(sorted(self.uuids), min(4, len(self.uuids))):
            uuid = self.uuids[ident]
            if ident in want:
                assert snapshot.exists(uuid)
                assert read_one(snapshot.fetch(uuid)) == want[ident]
            else:
                assert not snapshot.exists(uuid)
                with pytest.raises(RuntimeError, match="^Invalid UUID or object has been deleted$"):
                    snapshot.fetch(uuid)

    def step(self):
        action = self.rng.randrange(10)
        if action < 6:
            self.change()
        elif action < 7:
            self.commit()
        elif action < 8:
            self.take()
        elif self.held:
            at = self.rng.randrange(len(self.held))
            self.check(*self.held[at])
            if action == 9:
                snapshot, _, token = self.held.pop(at)
                if self.rng.random() < 0.5:
                    snapshot.close()
                    token["closed"] = True


@pytest.mark.never_crash
def test_snapshots_read_their_states(workspace, second):
    rng, rounds = model_run(400)
    # The model decides what is committed when: no background commits.
    kovrel.open("p", "rw", autocommit=False)
    model = Model(rng)
    model.commit()
    for _ in range(rounds):
        model.step()
    # Every snapshot still held, after all the commits since it was taken.
    for held in model.held:
        model.check(*held)
    model.commit()
    assert read_all(kovrel.find(Node)) == model.head
    # A reader process sees the same states.
    states = rng.sample(sorted(model.states), min(6, len(model.states)))
    kovrel.close()
    import pathlib
    uuids = {str(k): u for k, u in model.uuids.items()}
    result = second.run(READER, args=[str(pathlib.Path(__file__).parent), json.dumps(states), json.dumps(uuids)])
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout)
    for state in states:
        want = json.loads(json.dumps({str(k): v for k, v in model.states[state].items()}))
        assert seen[str(state)] == want, state
