# Str and bytes values written inside atomic sections after the pages of
# the values around them were read: a value of one size goes into a run of
# equal places, some of which lie across a page boundary, and its bytes then
# stay in the section's staging copy of that range until the section ends.
# Reads that keep pages (a memo object's members when its cache is filled,
# dict and set walks and lookups) must give each value as written, never the
# page's older bytes. A model run: values of a few sizes per seed, written
# as new attributes, new dict items and set members, and as updates; every
# value read back right after it is written and after the section ends or
# is cancelled, and at the end, committed and closed, in a second process
# through the same read paths.
import ast
import gc
import random

import pytest

import kovrel
import memo_models as m
from helpers import memo


@memo
class Holder:
    def __init__(self, s, b):
        self.s = s
        self.b = b


def text(rng, size, tag):
    # Ascii, so that the record is the size's length plus its length bytes.
    body = "%s-%d-" % (tag, rng.randrange(1 << 30))
    return (body * (size // len(body) + 1))[:size]


def check(root, model, where):
    """Every value through every read path, fresh objects first."""
    kovrel.clear_cache()
    gc.collect()
    objs, d, s = root.objs, root.d, root.s
    for k, o in enumerate(objs):
        assert (o.s, o.b) == model["objs"][k], (where, "attribute", k)
    assert dict(d.items()) == model["d"], where
    for key, value in model["d"].items():
        assert key in d and d[key] == value, (where, "lookup", key)
    assert set(s) == model["s"], where
    for item in model["s"]:
        assert item in s, (where, "member", item)


# The second process imports this module for Holder and check.
SECOND_READ = """
    import ast
    import memo_models as m
    from test_records_across_kept_pages import check
    kovrel.open("p", "r")
    with open(sys.argv[1]) as f:
        check(m.Root(), ast.literal_eval(f.read()), "second process")
    kovrel.close()
    print("checked")
"""


@pytest.mark.parametrize("seed", range(4))
def test_values_written_in_sections_read_back_exactly(workspace, second, tmp_path, seed):
    rng = random.Random(seed)
    kovrel.open("p")
    # Str lengths with one and two length bytes, bytes of the same record
    # sizes, and a size a page's end cuts often.
    sizes = rng.sample([3, 39, 96, 99, 126, 127, 128, 300, 700], 3)
    root = m.Root()
    objs = [Holder(text(rng, rng.choice(sizes), "o"), b"x" * rng.choice(sizes)) for _ in range(150)]
    root.objs = objs
    root.d = kovrel.dict({text(rng, rng.choice(sizes), "k"): text(rng, rng.choice(sizes), "v") for _ in range(100)})
    root.s = kovrel.set({text(rng, rng.choice(sizes), "m") for _ in range(100)})
    model = {"objs": [(o.s, o.b) for o in objs], "d": dict(root.d.items()), "s": set(root.s)}
    kovrel.commit()
    for step in range(12):
        section = kovrel.begin_atomic()
        before = {"objs": list(model["objs"]), "d": dict(model["d"]), "s": set(model["s"])}
        try:
            write_in_section(rng, root, model, sizes, step)
        except BaseException:
            section.cancel()
            raise
        if rng.randrange(3) == 0:
            section.cancel()
            model = before
        else:
            section.close()
        check(root, model, (step, "ended"))
        if rng.randrange(2) == 0:
            kovrel.commit()
    kovrel.commit()
    del root, objs
    kovrel.close()
    # The model goes by file: it is too long for an argument.
    (tmp_path / "model").write_text(repr(model))
    read = second.run(SECOND_READ, args=[str(tmp_path / "model")])
    assert read.returncode == 0 and read.stdout == "checked\n", read.stderr


def write_in_section(rng, root, model, sizes, step):
    objs, d, s = root.objs, root.d, root.s
    # Pages the section writes first, then every value read (pages kept).
    for _ in range(10):
        key = text(rng, rng.choice(sizes), "w")
        d[key] = key
        model["d"][key] = key
    check(root, model, (step, "kept"))
    objs, d, s = root.objs, root.d, root.s
    for n in range(40):
        op = rng.randrange(4)
        size = rng.choice(sizes)
        if op == 0:
            k = rng.randrange(len(objs))
            o = objs[k]
            o.s = text(rng, size, "u")
            o.b = bytes([n % 251 + 1]) * size
            model["objs"][k] = (o.s, o.b)
        elif op == 1:
            key, value = text(rng, size, "n"), text(rng, rng.choice(sizes), "v")
            d[key] = value
            model["d"][key] = value
            assert key in d and d[key] == value, (step, n)
        elif op == 2:
            key = rng.choice(sorted(model["d"]))
            value = text(rng, size, "x")
            d[key] = value
            model["d"][key] = value
        else:
            item = text(rng, size, "a")
            s.add(item)
            model["s"].add(item)
            assert item in s, (step, n)
    check(root, model, (step, "written"))
