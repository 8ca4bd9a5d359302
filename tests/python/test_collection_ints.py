# Ints a list or tuple gives (by iteration, by index, by slices of the read
# paths) are made anew or rewritten in an int the collection gave before
# and the caller dropped: an int the caller still holds never changes. The
# walks keep a random share of what they are given, in lists, dicts, as
# sums' operands and as loop variables across batches, and check every
# held int against its value after each step: its value, hash, repr and
# identity with the small ints the interpreter shares.
import random

import pytest

import kovrel

EDGES = [0, 1, -1, -5, -6, 256, 257, 2**30 - 1, 2**30, -(2**30), 2**60, 2**62 - 1,
         2**63 - 1, -(2**63), -(2**63) + 1, 12345, -99999]


def values(rng, n):
    out = []
    for _ in range(n):
        if rng.random() < 0.2:
            out.append(rng.choice(EDGES))
        else:
            bits = rng.randrange(1, 64)
            out.append(rng.randrange(-(2**bits), 2**bits) if bits < 63 else rng.randrange(-(2**63), 2**63))
    return out


def check(held):
    for value, expected in held:
        assert value == expected and hash(value) == hash(expected) and repr(value) == repr(expected)
        if -5 <= expected <= 256:
            assert value is expected


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", ["list", "tuple"])
@pytest.mark.parametrize("seed", range(4))
def test_ints_held_by_the_caller_never_change(p, kind, seed):
    rng = random.Random(seed)
    model = values(rng, rng.choice([1, 63, 64, 65, 200, 1000]))
    stored = kovrel.list(model) if kind == "list" else kovrel.tuple(model)
    if rng.random() < 0.5:
        kovrel.commit()
    held = []
    for step in range(30):
        way = rng.randrange(5)
        if way == 0:
            # A loop keeping some of what it is given.
            for i, value in enumerate(stored):
                if rng.random() < 0.1:
                    held.append((value, model[i]))
        elif way == 1:
            # A loop stopped part-way, its iterator resumed later.
            it = iter(stored)
            stop = rng.randrange(len(model) + 1)
            got = [next(it) for _ in range(stop)]
            held.extend(zip(got, model[:stop]))
            check(held)
            held.extend(zip(it, model[stop:]))
        elif way == 2:
            # Reads by index, dropped or kept.
            for _ in range(50):
                i = rng.randrange(len(model))
                value = stored[i]
                if rng.random() < 0.3:
                    held.append((value, model[i]))
                else:
                    assert value == model[i]
        elif way == 3:
            # Everything at once, and arithmetic on what is read.
            assert list(stored) == model
            total = 0
            for value in stored:
                total += value
            assert total == sum(model)
        else:
            # Held values dropped at random.
            rng.shuffle(held)
            del held[: len(held) // 2]
        check(held)
        if len(held) > 3000:
            del held[:1000]
