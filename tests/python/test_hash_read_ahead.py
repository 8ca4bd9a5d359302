# Dict and Set iterators read members ahead of their caller in batches that
# grow to 64. Whatever happens between two next() calls, a live iterator must
# go on exactly as one that reads a member at a time: the next key it gives
# is the first key held now that comes after the last one it gave, with the
# value held now; a key removed after the batch was read never comes, a key
# added ahead of it comes once (the last key given, removed and added again,
# may come once more: a str's new record may sort after its old one). The store's iteration order (ascending stored
# hash, then the member's word) is the same for any set of keys held, so the
# test learns it once from a container holding every key and predicts each
# step exactly from it.
#
# Changes between steps: inserts, removals of the keys just ahead of an
# iterator (read ahead already), replaced values, clear, commits, an atomic
# section (iterators stepped inside it) cancelled or kept, and a close and
# reopen (the old iterators refuse to go on). Keys: ints, ints that share a
# hash (k, k + 2**61 - 1, k + 2 * (2**61 - 1): buckets of several members),
# -1 and -2 (one hash in Python), and strs.
import pytest

import kovrel
import memo_models as m
from helpers import model_run, raised

M = 2**61 - 1
GONE = (RuntimeError, "Object instance inaccessible")


def key_universe(rng):
    # Enough keys for a bucket index of several blocks.
    ints = rng.sample(range(1, 10**6), 300)
    return (ints + [k + M for k in ints[:100]] + [k + 2 * M for k in ints[:30]] + [-1, -2]
            + [f"s{rng.randrange(16**12):012x}" for _ in range(300)])


class Walk:
    """A live iterator and what the model expects of it."""

    def __init__(self, container, mode):
        self.mode = mode
        self.it = iter(getattr(container, mode)() if mode in ("keys", "values", "items") else container)
        self.last = -1  # rank of the last key given
        self.ended = False
        # The last key given was removed and added again since.
        self.may_repeat = False


def expected_step(walk, model, rank, is_dict):
    """What the walk's next step must give: ("end",) or ("item", value)."""
    if walk.ended:
        return ("end",)
    ahead = [k for k in model if rank[k] > walk.last]
    if not ahead:
        return ("end",)
    k = min(ahead, key=rank.__getitem__)
    if not is_dict or walk.mode in ("keys", "iter"):
        value = k
    elif walk.mode == "values":
        value = model[k]
    else:
        value = (k, model[k])
    return ("item", value, k)


def step(walk, model, rank, is_dict):
    want = expected_step(walk, model, rank, is_dict)
    try:
        got = next(walk.it)
    except StopIteration:
        assert want == ("end",), f"ended early, expected {want}"
        walk.ended = True
        return
    if walk.may_repeat:
        walk.may_repeat = False
        again = [k for k in model if rank[k] == walk.last]
        if again and (got == again[0] if not is_dict or walk.mode in ("keys", "iter") else
                      got == (model[again[0]] if walk.mode == "values" else (again[0], model[again[0]]))):
            return
    assert want[0] == "item", f"gave {got!r} past the end"
    assert got == want[1] and type(got) is type(want[1]), (got, want)
    walk.last = rank[want[2]]


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", ["dict", "set"])
def test_iterators_reading_ahead_follow_every_change_made_between_steps(workspace, kind):
    rng, rounds = model_run(8)
    is_dict = kind == "dict"
    kovrel.open("p")
    keys = key_universe(rng)
    probe = kovrel.dict(dict.fromkeys(keys)) if is_dict else kovrel.set(keys)
    rank = {k: i for i, k in enumerate(probe)}
    assert sorted(rank, key=repr) == sorted(keys, key=repr)
    del probe
    modes = ["keys", "values", "items", "iter"] if is_dict else ["iter"]

    def fresh(container):
        return [Walk(container, rng.choice(modes)) for _ in range(3)]

    for _ in range(rounds):
        held = rng.sample(keys, rng.choice([3, 40, len(keys) // 2, len(keys) - 3]))
        model = {k: rng.randrange(10**6) for k in held} if is_dict else dict.fromkeys(held)
        root = m.Root()
        root.c = kovrel.dict(model) if is_dict else kovrel.set(held)
        c = root.c
        kovrel.commit()
        walks = fresh(c)

        def readded(k):
            for walk in walks:
                if rank[k] == walk.last:
                    walk.may_repeat = True

        def change(name):
            if name == "insert":
                for k in rng.sample(keys, 4):
                    v = rng.randrange(10**6)
                    if k not in model:
                        readded(k)
                    if is_dict:
                        c[k] = model[k] = v
                    else:
                        c.add(k)
                        model[k] = None
            elif name == "remove ahead":
                # The keys next in line for a walk: read ahead already when
                # it stepped a while.
                walk = rng.choice(walks)
                for k in sorted((k for k in model if rank[k] > walk.last), key=rank.__getitem__)[:rng.randrange(1, 4)]:
                    del model[k]
                    if is_dict:
                        del c[k]
                    else:
                        c.remove(k)
            elif name == "remove any" and model:
                k = rng.choice(list(model))
                del model[k]
                c.pop(k) if is_dict else c.discard(k)
            elif name == "replace" and is_dict and model:
                k = rng.choice(list(model))
                c[k] = model[k] = f"v{rng.randrange(100)}"
            elif name == "clear" and rng.random() < 0.3:
                # Now and then: most steps should meet a full container.
                c.clear()
                model.clear()

        for _ in range(40):
            action = rng.choice(["step", "step", "step", "insert", "remove ahead", "remove any", "replace",
                                 "clear", "commit", "section", "fresh"])
            if action == "step":
                walk = rng.choice(walks)
                for _ in range(rng.choice([1, 2, 5, 30, 70])):
                    step(walk, model, rank, is_dict)
            elif action == "commit":
                kovrel.commit()
            elif action == "fresh":
                walks[rng.randrange(len(walks))] = Walk(c, rng.choice(modes))
            elif action == "section":
                # Iterators step inside the section (reading ahead there);
                # a cancel takes its changes back under them.
                before = dict(model)
                atomic = kovrel.begin_atomic()
                try:
                    for _ in range(3):
                        change(rng.choice(["insert", "remove ahead", "remove any", "replace", "clear"]))
                        step(rng.choice(walks), model, rank, is_dict)
                except BaseException:
                    atomic.cancel()
                    raise
                if rng.random() < 0.6:
                    atomic.cancel()
                    # The records the section made go, the older ones come
                    # back: the last key given may be another record now.
                    for k in before:
                        readded(k)
                    model.clear()
                    model.update(before)
                else:
                    atomic.close()
            else:
                change(action)
            assert (dict(c) if is_dict else set(c)) == (model if is_dict else set(model))

        # A close and reopen: the old iterators, mid-batch, refuse to go on;
        # the committed container reads back whole.
        kovrel.commit()
        stepped = walks[0]
        for _ in range(3):
            step(stepped, model, rank, is_dict)
        del c, root
        kovrel.close()
        for walk in walks:
            if not walk.ended:
                assert raised(lambda: next(walk.it)) == GONE
        del walks, stepped
        kovrel._init(str(workspace))
        kovrel.open("p")
        c = m.Root().c
        walk = Walk(c, "iter")
        for _ in range(len(model) + 1):
            step(walk, model, rank, is_dict)
        assert walk.ended
        del c, walk
