# Commits while Python holds many memo objects: between commits a random
# subset changes and random objects are linked to or unlinked from a root;
# after every commit a second process reads every linked object back, and at
# the end a reopen shows the linked ones as last committed. An object only
# Python held is gone after the reopen (the collector dropped it). Every
# object stays held here until the end, so a commit must find the changed
# ones among many unchanged. KVL_TEST_ROUNDS sets the number of commits
# (default 12), KVL_TEST_SEED the seed.

import kovrel
import memo_models as m
from helpers import model_run


def read_linked(second):
    result = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("commits", "r")
        root = m.Root()
        for name in sorted(n for n in root.__dict__ if n.startswith("o")):
            obj = getattr(root, name)
            print(repr((name, obj.ident, obj.x, obj.y)))
        kovrel.close()
    """)
    assert result.returncode == 0, result.stderr
    return sorted(eval(line) for line in result.stdout.splitlines())


def test_commits_find_every_changed_object_among_many_held(workspace, second):
    rng, rounds = model_run(12)
    kovrel.open("commits")
    root = m.Root("commits")
    objects = []
    values = {}     # ident -> (x, y)
    linked = set()
    for _ in range(rounds):
        for _ in range(rng.randrange(50, 300)):
            ident = len(objects)
            objects.append(m.Point(ident, str(ident)))
            objects[-1].ident = ident
            values[ident] = (ident, str(ident))
        for ident in rng.sample(range(len(objects)), rng.randrange(1, 40)):
            obj = objects[ident]
            x = rng.randrange(-2**40, 2**40)
            y = rng.choice([str(x), "s" * rng.randrange(40), None])
            obj.x, obj.y = x, y
            values[ident] = (x, y)
        for ident in rng.sample(range(len(objects)), rng.randrange(0, 20)):
            if ident in linked and rng.random() < 0.4:
                delattr(root, f"o{ident}")
                linked.discard(ident)
            else:
                setattr(root, f"o{ident}", objects[ident])
                linked.add(ident)
        kovrel.commit()
        want = sorted((f"o{i}", i) + values[i] for i in linked)
        assert read_linked(second) == want
    del obj
    objects.clear()
    root = None
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("commits")
    root = m.Root()
    for ident in linked:
        obj = getattr(root, f"o{ident}")
        assert (obj.ident, obj.x, obj.y) == (ident,) + values[ident]
