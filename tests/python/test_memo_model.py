# The strong test of memo attributes: random sets and deletes of values of
# every kind (references to other objects included) on objects of a class
# and a class derived from it, staged in __init__ and written after it,
# checked against a dict per object; every few steps a commit, a second
# process that reads everything back read-only, and now and then a reopen of
# the workspace here. KVL_TEST_ROUNDS sets the number of steps (default
# 120), KVL_TEST_SEED the seed.
import datetime
import decimal

import pytest

import kovrel
import memo_models as m
from helpers import model_run

NAMES = ["a", "b", "c", "d", "e", "f"]
MISSING = object()


def random_value(rng, idents):
    kind = rng.randrange(11)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice([0, 1, -1, 2**63 - 1, -(2**63), 2**31, rng.randrange(-(2**63), 2**63)])
    if kind == 3:
        return rng.choice([0.0, -0.0, 1e308, -2.5e-300, rng.uniform(-1e6, 1e6)])
    if kind == 4:
        return "".join(rng.choice("abcüλ \n") for _ in range(rng.choice([0, 1, 15, 16, 17, 100])))
    if kind == 5:
        return bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 16, 300])))
    if kind == 6:
        return datetime.date(rng.randrange(1, 10000), rng.randrange(1, 13), rng.randrange(1, 29))
    if kind == 7:
        return datetime.datetime(rng.randrange(1900, 2100), 1, 2, 3, 4, 5, rng.randrange(10**6))
    if kind == 8:
        return decimal.Decimal(rng.randrange(-10**12, 10**12)).scaleb(-rng.randrange(0, 6))
    return ("ref", rng.choice(idents)) if idents else None


class Model:
    def __init__(self, rng):
        self.rng = rng
        self.dicts = {}     # ident -> {name: value or ("ref", ident)}
        self.classes = {}   # ident -> Bag or Bag2
        self.objects = {}   # ident -> the live Python object

    def as_value(self, value):
        if isinstance(value, tuple) and value and value[0] == "ref":
            return self.objects[value[1]]
        return value

    def create(self, root):
        ident = len(self.dicts)
        cls = self.rng.choice([m.Bag, m.Bag2])
        expected = {"ident": ident}
        steps = []
        for _ in range(self.rng.randrange(6)):
            name = self.rng.choice(NAMES)
            if name in expected and self.rng.random() < 0.3:
                steps.append((name, m.DELETE))
                del expected[name]
            else:
                value = random_value(self.rng, list(self.objects))
                steps.append((name, self.as_value(value)))
                expected[name] = value
        obj = cls(ident, steps)
        # The root holds every object, so that the objects live on in the
        # prefix when no process holds them.
        setattr(root, f"o{ident}", obj)
        self.dicts[ident] = expected
        self.classes[ident] = cls
        self.objects[ident] = obj

    def change(self):
        ident = self.rng.choice(list(self.objects))
        obj, expected = self.objects[ident], self.dicts[ident]
        name = self.rng.choice(NAMES)
        if self.rng.random() < 0.3:
            if name in expected:
                delattr(obj, name)
                del expected[name]
            else:
                with pytest.raises(AttributeError) as info:
                    delattr(obj, name)
                assert str(info.value) == f"Attribute not found: {name}"
        else:
            value = random_value(self.rng, list(self.objects))
            setattr(obj, name, self.as_value(value))
            expected[name] = value

    def check_here(self):
        for ident, obj in self.objects.items():
            expected = self.dicts[ident]
            assert type(obj) is self.classes[ident]
            assert m.snapshot(obj) == expected
            for name in NAMES:
                got = getattr(obj, name, MISSING)
                if name in expected:
                    want = self.as_value(expected[name])
                    assert got is want if kovrel.is_memo(want) else got == want
                else:
                    # Known to the class but not held here: None; deleted or
                    # never known: no attribute.
                    assert got is MISSING or got is None

    def reload(self):
        root = m.Root()
        self.objects = {ident: getattr(root, f"o{ident}") for ident in self.dicts}
        return root


def check_in_second_process(second, model):
    result = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("model", "r")
        root = m.Root()
        i = 0
        while hasattr(root, f"o{i}"):
            obj = getattr(root, f"o{i}")
            print(repr((type(obj).__name__, m.snapshot(obj))))
            i += 1
        kovrel.close()
    """)
    assert result.returncode == 0, result.stderr
    seen = [eval(line, {"datetime": datetime, "Decimal": decimal.Decimal}) for line in result.stdout.splitlines()]
    want = [(model.classes[i].__name__, model.dicts[i]) for i in sorted(model.dicts)]
    assert seen == want


@pytest.mark.never_crash
def test_random_attribute_model(workspace, second):
    rng, rounds = model_run(120)
    kovrel.open("model")
    root = m.Root("model")
    model = Model(rng)
    for _ in range(3):
        model.create(root)
    for step in range(1, rounds + 1):
        if rng.random() < 0.15:
            model.create(root)
        else:
            model.change()
        if step % 10 == 0:
            model.check_here()
        if step % 30 == 0:
            kovrel.commit()
            check_in_second_process(second, model)
        if step % 45 == 0:
            kovrel.close()
            kovrel._init(str(workspace))
            kovrel.open("model")
            root = model.reload()
            model.check_here()
    kovrel.commit()
    check_in_second_process(second, model)
