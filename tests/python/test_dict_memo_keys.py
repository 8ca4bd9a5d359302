# Dict keys that the store hashes by what it keeps of them: memo objects (by
# their persisted identity), persistent Tuples read back from a dict (by
# their items, as built-in tuples), and tuples holding memo objects. Such
# keys must find their pairs again after a reopen and in a second process,
# and survive copy, popitem and comparison of two Dicts.
#
# The whole module is skipped while the store refuses to hash these kinds
# (probed once, in a scratch workspace).
import shutil
import tempfile

import pytest

import kovrel
import memo_models as m


def _memo_keys_hash():
    root = tempfile.mkdtemp()
    kovrel.close()
    kovrel._init(root)
    try:
        kovrel.open("probe")
        try:
            kovrel.dict()[m.Point(1, 2)] = 1
        except RuntimeError as e:
            if "No persisted hash" in str(e):
                return False
            raise
        return True
    finally:
        kovrel.close()
        shutil.rmtree(root, ignore_errors=True)


pytestmark = [
    pytest.mark.never_crash,
    pytest.mark.skipif(not _memo_keys_hash(), reason="memo keys hash once the set engineer's rows land"),
]


def test_memo_objects_and_tuples_as_keys_across_reopens(workspace, second):
    kovrel.open("keys")
    root = m.Root()
    points = [m.Point(i, -i) for i in range(4)]
    root.points = kovrel.list(points)
    d = kovrel.dict()
    root.pairs = d
    d[points[0]] = "zero"
    d[points[1]] = "one"
    d[(points[2], 2)] = "tuple with a memo object"
    d[(1, "a")] = "plain tuple"
    d[((1, 2), "nested")] = "nested tuple"
    assert d[points[0]] == "zero" and points[3] not in d and m.Point(0, 0) not in d
    assert d[(points[2], 2)] == "tuple with a memo object" and (2, points[2]) not in d
    # Equal but distinct key objects: a Tuple and a built-in tuple.
    assert d[kovrel.tuple([1, "a"])] == "plain tuple"
    d[kovrel.tuple([1, "a"])] = "replaced"
    assert len(d) == 5 and d[(1, "a")] == "replaced"
    # Keys read back from the dict are found again, and the pairs compare.
    for key in list(d):
        assert key in d
    copy = d.copy()
    assert copy == d and d == copy
    assert d.get(points[1]) == "one" and d.setdefault(points[1], "x") == "one"
    kovrel.commit()
    del d, copy, root
    kovrel.close()

    kovrel._init(str(workspace))
    kovrel.open("keys")
    root = m.Root()
    d, points = root.pairs, list(root.points)
    assert d[points[0]] == "zero" and d[points[1]] == "one" and points[3] not in d
    assert d[(points[2], 2)] == "tuple with a memo object" and d[((1, 2), "nested")] == "nested tuple"
    assert d.pop(points[0]) == "zero" and points[0] not in d
    key, value = d.popitem()
    assert key not in d and value in ("one", "tuple with a memo object", "replaced", "nested tuple")
    d[points[3]] = "three"
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("keys", "r")
        root = m.Root()
        d, points = root.pairs, list(root.points)
        print(len(d), d.get(points[3]), points[0] in d, repr(d.get((1, "a"))), repr(d.get((points[2], 2))))
        # Collections still held when the interpreter finalises are left
        # to the process's end, which the leak check would report.
        del d, points, root
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == f"{len(d)} three False {d.get((1, 'a'))!r} {d.get((points[2], 2))!r}"


def test_dict_of_memo_keys_against_the_builtin_dict(workspace):
    # Memo objects are equal by identity: the model holds each key by the
    # serial of its object(s) and builds it from the objects of the moment.
    from helpers import model_run

    rng, rounds = model_run(2)
    kovrel.open("model")
    root = m.Root()
    root.points = kovrel.list(m.Point(i, 0) for i in range(12))
    for _ in range(rounds):
        root.pairs = kovrel.dict()
        d, model, points = root.pairs, {}, list(root.points)

        def key(plain):
            return points[plain] if isinstance(plain, int) else (points[plain[0]], plain[1])

        for step in range(300):
            i = rng.randrange(len(points))
            plain = i if rng.random() < 0.6 else (i, rng.randrange(3))
            k = key(plain)
            op = rng.randrange(4)
            if op == 0:
                d[k] = model[plain] = step
            elif op == 1:
                assert d.pop(k, None) == model.pop(plain, None), step
            elif op == 2:
                assert d.get(k) == model.get(plain) and (k in d) == (plain in model), step
            else:
                assert len(d) == len(model) and d == {key(p): v for p, v in model.items()}, step
            if step % 50 == 49:
                kovrel.commit()
                del d, k, points, root
                kovrel.close()
                kovrel._init(str(workspace))
                kovrel.open("model")
                root = m.Root()
                d, points = root.pairs, list(root.points)
                assert d == {key(p): v for p, v in model.items()}, step
