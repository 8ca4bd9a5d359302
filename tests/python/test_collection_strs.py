# Strs a dict or set walk gives are made anew or rewritten in a str the walk
# gave before and the caller dropped: a str the caller still holds (in a
# list, as a key of a built-in dict, interned, as a loop variable across
# batches) never changes, and a rewritten one hashes by its new text. The
# walks keep a random share of what they are given and check every held str
# after each step: its value, hash, and that a built-in dict keyed by it
# still finds it.
import random
import sys

import pytest

import kovrel

# Texts of 8 to 16 bytes are checked and copied as two words that overlap:
# one not ASCII only in its last bytes, of each overlap.
EDGES = ["", "a", "é", "ab", "0123456789abcdef", "fedcba9876543210", "ünïcödé text", "x" * 300,
         "abcdefé", "abcdefghé", "abcdefghijklmné", "0123456789abcde\x7f"]


def texts(rng, n):
    out = set()
    while len(out) < n:
        if rng.random() < 0.1:
            out.add(rng.choice(EDGES))
        else:
            # Mostly one length, as the keys of one dict often are.
            length = 16 if rng.random() < 0.8 else rng.randrange(0, 40)
            out.add("".join(rng.choice("0123456789abcdef") for _ in range(length)))
    return sorted(out)


def copy(text):
    return (text + "\0")[:-1]


def check(held, keyed, interned):
    for value, expected in held:
        assert value == expected and hash(value) == hash(expected) and len(value) == len(expected)
    for value, expected in keyed.items():
        assert value == expected and keyed[expected] == expected
    for expected in interned:
        assert sys.intern(expected) == expected


@pytest.mark.never_crash
@pytest.mark.parametrize("kind", ["keys", "values", "items", "set"])
@pytest.mark.parametrize("size", [1, 65, 300, 2000])
@pytest.mark.parametrize("seed", range(2))
def test_strs_held_by_the_caller_never_change(p, kind, size, seed):
    rng = random.Random(seed)
    # A walk's spares come round after a batch and a few more: the larger
    # sizes rewrite strs within one walk.
    model = texts(rng, size)
    if kind == "set":
        stored = kovrel.set(model)
    else:
        stored = kovrel.dict({text: text[::-1] for text in model})
    if rng.random() < 0.5:
        kovrel.commit()

    values = {text[::-1] for text in model}

    def walk():
        # What a walk gives, each with a copy of the text it must equal (a
        # str object of its own, which no rewrite can reach).
        if kind == "set":
            return ((value, copy(value)) for value in stored)
        if kind == "keys":
            return ((key, copy(key)) for key in stored)
        if kind == "values":
            return ((value, copy(value)) for value in stored.values())
        return ((pair, (copy(pair[0]), copy(pair[0])[::-1])) for pair in stored.items())

    held, keyed, interned = [], {}, []
    for step in range(25):
        way = rng.randrange(5)
        if way == 0:
            for value, expected in walk():
                # Hashed (the hash cached in the str) and dropped: a str
                # rewritten later must hash by its new text.
                assert value == expected and hash(value) == hash(expected)
                assert kind != "values" or value in values
                if rng.random() < 0.1:
                    held.append((value, expected))
                if kind != "items" and rng.random() < 0.05:
                    keyed[value] = expected
        elif way == 1:
            # A walk stopped part-way, resumed after others ran.
            it = walk()
            for _ in range(rng.randrange(len(model) + 1)):
                held.append(next(it))
            for value, expected in walk():
                assert value == expected
            held.extend(it)
        elif way == 2 and kind != "items":
            # Interned while held, then dropped: the interned table's own
            # reference is not counted, yet the str must stay as it is.
            for value, expected in walk():
                if rng.random() < 0.05:
                    sys.intern(value)
                    interned.append(expected[:])
        elif way == 3:
            everything = sorted(expected for _, expected in walk())
            if kind == "values":
                assert everything == sorted(values)
            elif kind == "items":
                assert everything == sorted((text, text[::-1]) for text in model)
            else:
                assert everything == model
        else:
            rng.shuffle(held)
            del held[: len(held) // 2]
            keyed = dict(list(keyed.items())[: len(keyed) // 2])
        check(held, keyed, interned)
        if len(held) > 3000:
            del held[:1000]
