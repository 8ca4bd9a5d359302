# Objects whose records lie within a page or across a page boundary, read
# again and again at one state: the page cache serves such reads from the
# locks it kept for the first one. A random model run writes some of them
# (through a held object, and with records of other sizes made at freed
# places), commits, runs atomic sections that end or are cancelled, closes
# and reopens; after every step every object reads back, twice, what the
# model holds.
import random

import pytest

import kovrel
import memo_models as m
from helpers import memo


@memo
class Rec:
    def __init__(self, i, size):
        self.i = i
        self.b = bytes([i % 251 + 1]) * size
        self.s = "s%d" % i


def check(objs, model, step):
    for pass_ in range(2):
        for k, o in enumerate(objs):
            assert (o.i, o.b, o.s) == model[k], (step, pass_, k)


@pytest.mark.parametrize("seed", range(3))
def test_records_read_again_follow_every_change(workspace, seed):
    rng = random.Random(seed)
    kovrel.open("p")
    objs, model = [], []
    for k in range(400):
        size = rng.choice([1, 40, 100, 700, 2000])
        objs.append(Rec(k, size))
        model.append((k, bytes([k % 251 + 1]) * size, "s%d" % k))
    m.Root().all = objs
    kovrel.commit()
    for step in range(40):
        check(objs, model, step)
        op = rng.randrange(5)
        if op == 0:  # writes at the current state
            for k in rng.sample(range(len(objs)), 20):
                v = rng.randrange(1 << 30)
                objs[k].i = v
                objs[k].b = bytes([v % 251]) * rng.choice([3, 90, 1500])
                model[k] = (v, objs[k].b, model[k][2])
        elif op == 1:
            kovrel.commit()
        elif op in (2, 3):  # a section that ends (2) or is cancelled (3)
            section = kovrel.begin_atomic()
            before = list(model)
            for k in rng.sample(range(len(objs)), 10):
                objs[k].i = -k
                model[k] = (-k,) + model[k][1:]
            check(objs, model, (step, "in section"))
            if op == 2:
                section.close()
            else:
                section.cancel()
                model = before
        else:  # closed and opened anew
            kovrel.commit()
            kovrel.close()
            kovrel._init(str(workspace))
            kovrel.open("p")
            objs = list(m.Root().all)
    check(objs, model, "end")
