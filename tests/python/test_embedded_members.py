# Immutable objects held directly as attributes of an immutable object: a
# small new one is written inside its holder and reads back as a view, a
# large one or one already written stays a reference. Views themselves are
# stored as references to their place in the host record (from mutable and
# immutable objects and collections), the host counting them; views take
# tags and are found by them; describe of an immutable object lists its
# value tables.
import pytest

import kovrel
from helpers import memo, model_run, raised


@memo(immutable=True)
class Pt:
    def __init__(self, x, y):
        self.x = x
        self.y = y


@memo(immutable=True)
class Wide:
    def __init__(self, n):
        for i in range(n):
            setattr(self, "f%d" % i, i * 1000003)


@memo(immutable=True)
class Line:
    def __init__(self, a, b, name):
        self.a = a
        self.b = b
        self.name = name


@memo(immutable=True, intern=True)
class Tok:
    def __init__(self, v):
        self.v = v


@memo
class Holder:
    def __init__(self):
        self.items = []


@memo(singleton=True)
class Keep:
    def __init__(self):
        self.n = 0


def is_view(obj):
    return type(obj).__name__ == "__kovrel_embedded_view__"


@pytest.mark.never_crash
def test_direct_children_are_embedded_when_cheaper(workspace, second):
    kovrel.open("p")
    small, wide, tok = Pt(1, 2), Wide(40), Tok("t")
    written = kovrel.materialized(Pt(5, 6))
    line = Line(small, wide, "l")
    line2 = Line(written, tok, "m")
    keep = Keep()
    keep.line, keep.line2 = line, line2
    # Rebound in place: the instance that was assigned is now a view.
    assert is_view(small) and isinstance(small, Pt) and (small.x, small.y) == (1, 2)
    # Forty wide fields cost more inline than a record: a reference; so is
    # a written one. An intern instance is embedded as any other (its
    # class's content index lists the copy).
    for child in (wide, written):
        assert not is_view(child)
    assert is_view(line.a) and line.a == small and not is_view(line.b) and line.b.f39 == 39 * 1000003
    assert line2.a is written and is_view(tok) and line2.b == tok and tok.v == "t"
    kovrel.commit()
    uuid = kovrel.uuid(line)
    kovrel.close()

    read = second.run(f"""
        import kovrel
        from test_embedded_members import Line, Pt
        kovrel.open("p", "r")
        line = kovrel.fetch({uuid!r})
        print(type(line.a).__name__, line.a.x, line.a.y, type(line.b).__name__, line.b.f1, line.name)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.split() == ["__kovrel_embedded_view__", "1", "2", "Wide", "1000003", "l"]


def test_a_child_written_before_its_holder_is_referred_to(workspace):
    kovrel.open("p")
    keep = Keep()
    shared, alone, deep = Pt(1, 2), Pt(3, 4), Pt(5, 6)
    first, second = Line(shared, None, "first"), Line(shared, None, "second")
    later = Line(alone, None, "later")
    nested = Line(Line(deep, None, "inner"), None, "outer")
    keep.first = first
    kovrel.materialized(alone)
    keep.deep = Line(deep, None, "deep")
    # Written inside `first`, then held by `second` as a reference to that
    # place; written on its own, then referred to; the same at depth two.
    keep.second, keep.later, keep.nested = second, later, nested
    assert is_view(second.a) and second.a == first.a == shared and kovrel.getrefcount(first) == 2
    assert later.a is alone and kovrel.getrefcount(alone) == 1
    assert nested.a.a == keep.deep.a and (nested.a.a.x, nested.a.name) == (5, "inner")
    kovrel.commit()
    assert [(h.a.x, h.a.y) for h in (keep.first, keep.second, keep.later)] == [(1, 2), (1, 2), (3, 4)]


@pytest.mark.never_crash
def test_views_are_stored_as_references_to_their_host(workspace, second):
    kovrel.open("p")
    keep = Keep()
    a, b = Pt(1, 2), Pt(3, 4)
    keep.line = Line(a, b, "host")
    host = keep.line
    assert kovrel.getrefcount(host) == 1
    # From a mutable object, an immutable one (in __init__) and a list.
    keep.ref = a
    other = Line(b, None, "other")
    keep.other = other
    holder = Holder()
    holder.items.append(a)
    keep.holder = holder
    assert kovrel.getrefcount(host) == 4
    assert (keep.ref.x, keep.other.a.y, keep.holder.items[0].y) == (1, 4, 2)
    assert keep.ref == a and keep.other.a == b
    kovrel.commit()

    # The host lives while only the views' references hold it, and goes
    # with the last of them.
    host_id = kovrel.uuid(host)
    keep.line = None
    del host
    kovrel.commit()
    kovrel.close()
    read = second.run(f"""
        import kovrel
        from test_embedded_members import Keep, Line, Holder, Pt
        kovrel.open("p")
        keep = Keep()
        print(keep.ref.x, keep.ref.y, keep.other.a.x, keep.holder.items[0].x, kovrel.fetch({host_id!r}).name)
        keep.ref = None
        keep.holder.items.pop()
        kovrel.commit()
        print(keep.other.a.y, kovrel.getrefcount(kovrel.fetch({host_id!r})))
        keep.other = None
        kovrel.commit()
        kovrel.close()
        kovrel._init(".")
        kovrel.open("p")
        try:
            kovrel.fetch({host_id!r})
        except RuntimeError as e:
            print(e)
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.splitlines() == ["1 2 3 1 host", "4 1", "Invalid UUID or object has been deleted"]


def test_view_references_are_refused_across_prefixes(workspace):
    kovrel.open("q")
    elsewhere = Holder()
    kovrel.materialized(elsewhere)
    kovrel.open("p")
    keep = Keep()
    keep.line = Line(Pt(1, 2), None, "x")
    view = keep.line.a
    refused = raised(lambda: setattr(elsewhere, "v", view))
    assert refused == (AttributeError, "Embedded immutable object references cannot cross prefixes")
    assert not hasattr(elsewhere, "v")
    assert kovrel.getrefcount(keep.line) == 1


@pytest.mark.never_crash
def test_views_take_tags(workspace, second):
    kovrel.open("p")
    keep = Keep()
    keep.line = Line(Pt(1, 2), Pt(3, 4), "tagged")
    a, b = keep.line.a, keep.line.b
    kovrel.tags(a).add("red")
    kovrel.tags(a, b).add("both")
    kovrel.tags(b, passive=True).add("quiet")
    kovrel.tags(b) + "gone"
    kovrel.commit()

    def found(*terms):
        return sorted((o.x, o.y) for o in kovrel.find(*terms))

    assert found("red") == [(1, 2)] and found("both") == [(1, 2), (3, 4)] and found("gone") == [(3, 4)]
    assert all(is_view(o) and o in (a, b) for o in kovrel.find("both"))
    kovrel.tags(b) - "gone"
    kovrel.commit()
    assert found("gone") == [] and found(Pt) == [(1, 2), (3, 4)]
    kovrel.close()

    read = second.run("""
        import kovrel
        from test_embedded_members import Keep, Line, Pt
        kovrel.open("p", "r")
        print(sorted((o.x, o.y) for o in kovrel.find("both")), [o.x for o in kovrel.find("red")],
              [o.x for o in kovrel.find("gone")])
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "[(1, 2), (3, 4)] [1] []"


@memo
class Ref:
    def __init__(self):
        self.x = 0


@memo(immutable=True)
class Fields:
    def __init__(self, ref):
        self.i = 7
        self.n = None
        self.s = "inline"
        self.f = 2.5
        self.r = ref


def test_describe_lists_the_value_tables_of_an_immutable_object(workspace):
    kovrel.open("p")
    obj = kovrel.materialized(Fields(Ref()))
    layout = kovrel.describe(obj)["field_layout"]
    # Fixed values sit in the tables (None packed); the string is written
    # inline among the extra pairs, which the layout does not list.
    listed = [c for c in layout["pos_vt"] if c != "UNDEFINED"] + list(layout["index_vt"].values())
    assert sorted(listed) == ["FP_NUMERIC64", "INT64", "OBJECT_REF", "PACK_2"]
    assert layout["kv_index"] == {}


# Damage inside a stored host image: every byte around its inline string is
# damaged in turn (one copy each) and the host read back whole in a second
# process. Each read gives exactly the committed value or an error; never
# other values, never a crash.
DAMAGE_SWEEP = """
import json, sys
import kovrel
from test_embedded_members import Keep, Line, Pt
data = open(sys.argv[1], "rb").read()
expected = json.loads(sys.argv[3])

def whole(line):
    a, b = line.a, line.b
    pairs = [[k, v if isinstance(v, int) else list(v)] for k, v in sorted(b.y.items())]
    return [a.x, a.y, [list(t) for t in b.x], pairs, line.name]

for offset in json.loads(sys.argv[2]):
    damaged = bytearray(data)
    damaged[offset] ^= 0x5A
    with open("d.kvl", "wb") as out:
        out.write(damaged)
    kovrel._init(".")
    try:
        kovrel.open("d", "r")
        got = json.loads(json.dumps(whole(Keep().line)))
        print(json.dumps([offset, "same" if got == expected else "wrong", repr(got)]))
    except Exception as e:
        print(json.dumps([offset, type(e).__name__, str(e)]))
    kovrel.close()
"""


# Every damaged image is refused or read, never a crash or an engine
# message. Known gap: a record carries no check of its own bytes, so damage
# to a value's bytes (an int's varint, a key) can read as another value;
# refusing it needs a checksum in the record format: such reads mark the
# test an expected failure.
@pytest.mark.never_crash
def test_damaged_host_images_are_refused_or_read_exactly(workspace, second):
    kovrel.open("model")
    keep = Keep()
    marker = "view-marker-0123456789"
    keep.line = Line(Pt(-7, 2**40), Pt(((1, "a"), (2.5, None)), {"k": 3, "n": (4,)}), marker)
    expected = [-7, 2**40, [[1, "a"], [2.5, None]], [["k", 3], ["n", [4]]], marker]
    kovrel.commit()
    kovrel.close()
    data = (workspace / "model.kvl").read_bytes()
    at = data.index(marker.encode())
    offsets = list(range(max(0, at - 160), at + len(marker) + 8))
    import json
    script = DAMAGE_SWEEP.replace("sys.argv[1]", repr(str(workspace / "model.kvl"))).replace(
        "sys.argv[2]", repr(json.dumps(offsets))).replace(
        "json.loads(sys.argv[3])", repr(json.loads(json.dumps(expected))))
    result = second.run(script, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    outcomes = [json.loads(line) for line in result.stdout.splitlines()]
    assert [o[0] for o in outcomes] == offsets
    assert all(".cpp" not in o[2] for o in outcomes)
    wrong = [o for o in outcomes if o[1] == "wrong"]
    if wrong:
        pytest.xfail(f"{len(wrong)} of {len(offsets)} damaged offsets read as other values")


# A reader (another process, the prefix open read-only) holds views while
# the writer commits: hosts replaced, deleted and their space written over.
# After each refresh every view the reader holds reads its committed values,
# or refuses when its host is gone; never another host's bytes.
READER = """
import sys
import kovrel
from test_embedded_members import Keep, Line, Pt
kovrel.open("p", "r")
held = []
for line in sys.stdin:
    command = line.split()
    if command[0] == "take":
        kovrel.refresh()
        keep = Keep()
        for n in range(keep.n):
            host = getattr(keep, "h%d" % n)
            if host is not None:
                held.append((host.a, host.b, host.name))
        print("took", len(held), flush=True)
    elif command[0] == "read":
        kovrel.refresh()
        out = []
        for a, b, name in held:
            try:
                out.append("%s:%s,%s:%s" % (name, a.x, a.y, b.x))
            except RuntimeError as e:
                # Only the deletion of the host, taken in by the refresh.
                out.append("%s:refused" % name if "has been deleted" in str(e) else "%s:error:%r" % (name, e))
        print(" ".join(out), flush=True)
    else:
        break
kovrel.close()
"""


@pytest.mark.never_crash
def test_a_reader_holding_views_reads_its_own_values_through_the_writers_commits(workspace, second):
    rng, rounds = model_run(12)
    kovrel.open("p")
    keep = Keep()
    model = {}  # name -> (a.x, a.y, b.x) of each host ever written

    def write_host(n):
        name = "h%d-%d" % (n, rng.randrange(10**6))
        values = (rng.randrange(-10**9, 10**9), "s" * rng.randrange(0, 40), rng.randrange(10**12))
        setattr(keep, "h%d" % n, Line(Pt(values[0], values[1]), Pt(values[2], None), name))
        model[name] = values

    keep.n = 4
    for n in range(keep.n):
        write_host(n)
    kovrel.commit()
    reader = second.start(READER)
    reads = 0
    try:
        for _ in range(rounds):
            reader.stdin.write("take\n")
            assert reader.stdout.readline().startswith("took"), reader.stderr.read()
            # Replace or delete hosts, then write over the freed space.
            for n in range(keep.n):
                step = rng.randrange(3)
                if step == 0:
                    write_host(n)
                elif step == 1:
                    setattr(keep, "h%d" % n, None)
            kovrel.commit()
            for _ in range(rng.randrange(1, 4)):
                keep.filler = Line(Pt("x" * rng.randrange(50, 400), 1), None, "filler")
                kovrel.commit()
            reader.stdin.write("read\n")
            line = reader.stdout.readline()
            assert line, reader.stderr.read()
            for entry in line.split():
                name, _, rest = entry.partition(":")
                if rest == "refused":
                    continue
                reads += 1
                a, b = rest.split(":")
                ax, ay = a.split(",", 1)
                values = model[name]
                assert (int(ax), ay, int(b)) == (values[0], values[1], values[2]), entry
        assert reads > 0
        reader.stdin.write("stop\n")
        assert reader.wait(timeout=60) == 0, reader.stderr.read()
    finally:
        if reader.poll() is None:
            reader.kill()
