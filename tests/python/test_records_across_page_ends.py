# A memo object's short str and bytes members are read, when its member
# cache is first filled, out of the kept pages of their records; a record
# that runs from one page into the next is copied out of both. Records of
# every length a fill reads whole (str of one and two length bytes, ASCII
# and not, bytes), written in a random order after random padding so that
# page ends fall at every offset of some of them, then read first by fresh
# objects in a random order after a reopen, after frees that give their
# places to records of other lengths, and after an atomic section that
# writes some and is cancelled: every value must equal what was written.
import gc

import kovrel
import memo_models as m
from helpers import memo, model_run


@memo
class Pair:
    def __init__(self, s, b):
        self.s = s
        self.b = b


def _value(rng, length, k):
    if rng.random() < 0.5:
        return bytes((k + i) % 256 for i in range(length))
    alphabet = "abcdefgh" if rng.random() < 0.7 else "aé€"
    return "".join(alphabet[(k * 7 + i) % len(alphabet)] for i in range(length))


def _pair(rng, k):
    # The fill reads records of up to 256 bytes whole: lengths past that
    # too, read their own way.
    a = _value(rng, rng.randrange(0, 260), k)
    b = _value(rng, rng.randrange(0, 260), k + 1)
    return a, b


def _check_fresh(workspace, rng, model, reopen=True):
    """Every value read first by a fresh object, after a reopen (else in
    this process, its objects dropped), in a random order."""
    if reopen:
        kovrel.commit()
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.open("p")
    else:
        kovrel.clear_cache()
    gc.collect()
    root = m.Root()
    order = list(range(len(model)))
    rng.shuffle(order)
    for k in order:
        obj = getattr(root, "o%d" % k)
        first, second = ("s", "b") if rng.random() < 0.5 else ("b", "s")
        assert getattr(obj, first) == model[k][first], (k, first)
        assert getattr(obj, second) == model[k][second], (k, second)
    return root


def test_records_of_every_length_across_page_ends_read_as_written(workspace):
    rng, rounds = model_run(2)
    for _ in range(rounds):
        kovrel.open("p")
        root = m.Root()
        model = []
        lengths = list(range(0, 253)) * 2
        rng.shuffle(lengths)
        for k, length in enumerate(lengths):
            if rng.random() < 0.1:
                root.pad = _value(rng, rng.randrange(1, 300), k)
            s = _value(rng, length, k)
            b = _value(rng, rng.randrange(0, 253), k + 1)
            setattr(root, "o%d" % k, Pair(s, b))
            model.append({"s": s, "b": b})
        root = _check_fresh(workspace, rng, model)
        # Frees: the places come back as records of other lengths.
        for k in rng.sample(range(len(model)), len(model) // 4):
            obj = getattr(root, "o%d" % k)
            obj.s, obj.b = _pair(rng, k)
            model[k] = {"s": obj.s, "b": obj.b}
        del obj
        root = _check_fresh(workspace, rng, model, reopen=False)
        root = _check_fresh(workspace, rng, model)
        # A cancelled section's records are read as if never written.
        section = kovrel.begin_atomic()
        for k in rng.sample(range(len(model)), 20):
            obj = getattr(root, "o%d" % k)
            obj.s, obj.b = _pair(rng, k)
        del obj
        section.cancel()
        root = _check_fresh(workspace, rng, model, reopen=False)
        root = _check_fresh(workspace, rng, model)
        kovrel.close()
        kovrel._init(str(workspace))
