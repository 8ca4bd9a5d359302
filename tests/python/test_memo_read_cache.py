# Member values read again: a memo object serves the values it read until
# anything may have changed them. Each test reads a value (twice, so that a
# kept one would be served), makes the change and reads again: a write
# through the object, through another Python object of the same stored
# object and through a user's __init__; a follower's refresh while a writer
# in another process commits; a close and a reopen. References are kept as
# the referenced Python object itself (borrowed), so they have rows of their
# own, and so do names equal to a kept one but built at run time. (Cancelled atomic
# sections and snapshots have no Python functions yet: the module tests in
# tests/cpp cover them.)
import time

import pytest

import kovrel
import memo_models as m
from helpers import memo, model_run


@memo
class Holder:
    pass


@memo
class View:
    pass


def read_twice(obj, name):
    first = getattr(obj, name)
    second = getattr(obj, name)
    assert first == second
    return second


@pytest.mark.never_crash
def test_own_writes_through_any_python_object_are_read_back(workspace):
    kovrel.open("p")
    holder = Holder()
    values = m.VALUES
    for step, (old, new) in enumerate(zip(values, values[1:] + values[:1])):
        a = Holder()
        a.v = old
        holder.r = a
        b = kovrel.getattr_as(holder, "r", View)
        assert read_twice(a, "v") == old and read_twice(b, "v") == old
        # Through the same Python object, then through the other one.
        a.v = new
        assert (a.v, b.v) == (new, new), step
        b.v = old
        assert (a.v, b.v) == (old, old), step
        del b.v
        with pytest.raises(AttributeError):
            a.v
        a.v = new
        if step % 5 == 0:
            kovrel.commit()
        assert (read_twice(a, "v"), b.v) == (new, new), step
    # A kept str and bytes come back as the very objects read (immutable),
    # a reference as the object itself, every time.
    a.s, a.b, a.r = "text", b"bytes", holder
    assert a.s is a.s and a.b is a.b and a.r is a.r is holder

    # Writes inside a user's __init__, between reads, through nested calls.
    @memo
    class Counter:
        def __init__(self, other):
            other.n = 1
            assert (other.n, other.n) == (1, 1)
            other.n += 1
            assert other.n == 2
            self.seen = other.n

    c = Counter(a)
    assert (c.seen, a.n) == (2, 2)
    kovrel.commit()


@pytest.mark.never_crash
def test_references_read_again_follow_every_change(workspace):
    kovrel.open("p")
    holder, x, y = Holder(), Holder(), Holder()
    x.v, y.v = "x", "y"
    holder.r = x
    view = kovrel.getattr_as(holder, "r", View)
    assert read_twice(holder, "r") is x and read_twice(holder, "r").v == "x"
    holder.r = y  # own write
    assert read_twice(holder, "r") is y
    kovrel.getattr_as(holder, "r", View).v = "y2"  # the referenced object's write, through another Python object
    assert holder.r is y and holder.r.v == "y2" and y.v == "y2"
    del holder.r
    with pytest.raises(AttributeError):
        holder.r
    holder.r = x
    assert read_twice(holder, "r") is x and view.v == "x"
    # The referenced Python object let go: the language cache frees it at a
    # commit, and the next read loads a new, whole one (a kept borrowed
    # pointer would be freed memory by then).
    del x, view
    assert read_twice(holder, "r").v == "x"
    kovrel.commit()
    kovrel.commit()
    again = read_twice(holder, "r")
    assert again.v == "x" and again is holder.r
    # Replaced by a new object at the reference's place, and a chain read
    # link by link twice.
    chain = [Holder() for _ in range(5)]
    for a, b in zip(chain, chain[1:]):
        a.r = b
    for _ in range(2):
        node = chain[0]
        for expected in chain[1:]:
            node = node.r
            assert node is expected
    chain[2].r = chain[0]
    assert chain[0].r.r.r is chain[0] and chain[1].r.r is chain[0]
    del again
    kovrel.commit()


def test_names_equal_to_a_kept_one_read_its_value(workspace):
    kovrel.open("p")
    holder, target = Holder(), Holder()
    # Names of one length and of each character width, so that a match on
    # the length or the hash alone would serve a neighbour's value.
    names = ["v", "w", "vw", "wv", "é", "ü", "中", "😀", "long_name_" * 4]
    for i, name in enumerate(names):
        setattr(holder, name, i)
    holder.ref = target
    names.append("ref")
    for _ in range(2):
        for i, name in enumerate(names):
            built = "".join([name[:1], name[1:]])  # one piece would be `name` itself
            assert built == name and built is not name
            got = getattr(holder, built)
            assert got is target if name == "ref" else got == i, name
    # A write through a built name is read back through the interned one
    # and the other way round.
    setattr(holder, "".join(["v", ""]), "new")
    assert holder.v == "new" and getattr(holder, "".join(["v", ""])) == "new"
    holder.w = "newer"
    assert getattr(holder, "".join(["w", ""])) == "newer"


def test_a_follower_reads_every_state_a_writer_commits(workspace, second):
    kovrel.open("shared")
    m.Root("t0").ref = m.Point(0, 0)
    kovrel.commit()
    kovrel.close()
    writer = second.start("""
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        for line in sys.stdin:
            i = int(line)
            root.count = i
            root.title = "t%d" % i
            if i % 2:
                root.ref = m.Point(i, i)  # a new object in the reference
            else:
                root.ref.x = i  # the same object, written
            kovrel.commit()
            print("committed", flush=True)
        kovrel.close()
    """)
    try:
        kovrel._init(str(workspace))
        kovrel.open("shared", "r")
        root = m.Root()
        assert (read_twice(root, "count"), read_twice(root, "title")) == (0, "t0")
        assert read_twice(root, "ref").x == 0
        for i in range(1, 4):
            writer.stdin.write(f"{i}\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "committed\n"
            # The refresh thread takes the new state in (perhaps between the
            # two reads); until then the follower reads the state it has.
            deadline = time.monotonic() + 30
            while True:
                count, title = root.count, root.title
                if count == i:
                    break
                assert count == i - 1 and title in ("t%d" % (i - 1), "t%d" % i), (count, title)
                assert time.monotonic() < deadline, "the follower never read the new state"
                time.sleep(0.01)
            assert (title, read_twice(root, "title")) == ("t%d" % i, "t%d" % i)
            ref = read_twice(root, "ref")
            assert (ref.x, ref.y) == (i, i if i % 2 else i - 1) and root.ref is ref
            # An explicit refresh of the same state changes nothing.
            kovrel.refresh()
            assert (root.count, root.title) == (i, "t%d" % i)
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert writer.returncode == 0, writer.stderr.read()


@pytest.mark.never_crash
def test_close_and_reopen_serve_nothing_kept(workspace, second):
    kovrel.open("p")
    root = m.Root("before")
    root.ref = m.Point(1, 2)
    assert read_twice(root, "title") == "before" and read_twice(root, "ref").x == 1
    kovrel.commit()
    kovrel.close()
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.ref
    changed = second.run("""
        import memo_models as m
        kovrel.open("p")
        m.Root().title = "after"
        m.Root().ref = m.Point(3, 4)
        kovrel.commit()
        kovrel.close()
    """)
    assert changed.returncode == 0, changed.stderr
    kovrel._init(str(workspace))
    kovrel.open("p")
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.ref
    assert read_twice(m.Root(), "title") == "after" and read_twice(m.Root(), "ref").x == 3


# The str and bytes an object's first read made are served again, as the
# same objects, by a read after a change elsewhere (their records' bytes
# unchanged): short and two-byte length prefixes, text beyond ASCII, bytes.
@pytest.mark.parametrize("value", ["abc", "q" * 130, "a\u00fc\u20ac" * 5, b"\x00\xc3" * 50],
                         ids=["ascii", "two-byte-length", "non-ascii", "bytes"])
def test_values_a_first_read_made_are_served_again_after_a_change_elsewhere(workspace, value):
    kovrel.open("p")
    holder = Holder()
    holder.v, holder.n = value, 1
    m.Root().ref = holder
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    root = m.Root()
    loaded = root.ref
    assert loaded.n == 1
    first = loaded.v
    assert first == value
    root.count += 1
    assert loaded.v is first


# The first read of an object that the cache misses at a state offers every
# stored member to the cache, so members never read yet are kept too: each
# row reads other members first, changes one it never read, and reads that
# one.
LONG_TEXT, LONG_BYTES = "x" * 300, b"y" * 300  # past what the pass offers


@pytest.mark.never_crash
def test_members_never_read_follow_writes_through_another_object(workspace):
    kovrel.open("p")
    holder, a = Holder(), Holder()
    values = m.VALUES + [LONG_TEXT, LONG_BYTES]
    names = ["m%d" % i for i in range(len(values))]
    a.first, a.second = 0, 1
    for name, value in zip(names, values):
        setattr(a, name, value)
    holder.r = a
    b = kovrel.getattr_as(holder, "r", View)
    for step in range(1, 4):
        for k, name in enumerate(names):
            # Each kind replaced by another (a packed None or bool by a full
            # value and back), through the other Python object.
            new = values[(k + step) % len(values)]
            assert (a.first, a.second) == (0, 1)
            setattr(b, name, new)
            assert getattr(a, name) == new, (step, name)
            assert (a.first, a.second) == (0, 1)
            delattr(b, name)
            with pytest.raises(AttributeError):
                getattr(a, name)
            assert (a.first, a.second) == (0, 1)
            setattr(a, name, new)
            assert getattr(b, name) == new, (step, name)
        if step == 2:
            kovrel.commit()
    assert a.m0 is a.m0 and a.first is a.first


def test_a_follower_reads_members_never_read_at_the_state_it_has(workspace, second):
    kovrel.open("shared")
    m.Root("t0").extra = 0
    kovrel.commit()
    kovrel.close()
    writer = second.start("""
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        for line in sys.stdin:
            i = int(line)
            root.count = i
            root.title = "t%d" % i
            kovrel.commit()
            print("committed", flush=True)
        kovrel.close()
    """)
    try:
        kovrel._init(str(workspace))
        kovrel.open("shared", "r")
        root = m.Root()
        assert (root.count, root.extra) == (0, 0)  # the title offered, never read
        for i in range(1, 4):
            writer.stdin.write(f"{i}\n")
            writer.stdin.flush()
            assert writer.stdout.readline() == "committed\n"
            deadline = time.monotonic() + 30
            while (title := root.title) != "t%d" % i:
                assert title == "t%d" % (i - 1), title
                assert time.monotonic() < deadline, "the follower never read the new title"
                time.sleep(0.01)
            assert root.count == i
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)
    assert writer.returncode == 0, writer.stderr.read()


def test_a_closed_prefix_serves_no_member_never_read(workspace):
    kovrel.open("p")
    root = m.Root("before")
    root.extra = 0
    kovrel.commit()
    assert (root.count, root.extra) == (0, 0)  # the title offered, never read
    kovrel.close()
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    kovrel._init(str(workspace))
    kovrel.open("p")
    with pytest.raises(RuntimeError, match="Object is no longer accessible"):
        root.title
    assert m.Root().count == 0 and m.Root().title == "before"


@pytest.mark.never_crash
def test_references_never_read_follow_every_change(workspace):
    kovrel.open("p")
    holder, x, y = Holder(), Holder(), Holder()
    x.v, y.v, holder.a, holder.b = "x", "y", 0, 1
    holder.r = x
    view = kovrel.getattr_as(holder, "r", View)
    assert (holder.a, holder.b) == (0, 1)  # the reference offered, its object in memory
    other = Holder()
    other.r = holder
    kovrel.getattr_as(other, "r", View).r = y  # through another Python object
    assert holder.r is y
    assert (holder.a, holder.b) == (0, 1)
    del holder.r
    with pytest.raises(AttributeError):
        holder.r
    holder.r = x
    assert (holder.a, holder.b) == (0, 1)
    # The referenced Python object let go and freed at a commit: a reference
    # offered before is not served (it would be freed memory), the read
    # loads a new, whole one.
    del x, view
    kovrel.commit()
    kovrel.commit()
    assert (holder.a, holder.b) == (0, 1)
    again = holder.r
    assert again.v == "x" and again is holder.r


# The first read of an object reads its str and bytes members through pages
# of their records kept across objects: a random walk of objects whose str
# and bytes members are replaced (their records freed and their addresses
# given out again with other lengths), deleted, committed, read first in a
# shuffled order (the second name missed fills the cache) or as freshly
# loaded objects, and reopened, against a model of every value. Lengths
# around the packed length's second byte, around what the pass offers and
# past a page (records across a page boundary), text beyond ASCII.
def _record_value(rng):
    length = rng.choice([0, rng.randrange(1, 40), rng.randrange(120, 136), rng.randrange(245, 262),
                         rng.randrange(3000, 9000)])
    if rng.random() < 0.4:
        return rng.randbytes(length)
    alphabet = "abcxyz" if rng.random() < 0.7 else "aü€"
    return "".join(rng.choice(alphabet) for _ in range(length))


@pytest.mark.never_crash
def test_str_and_bytes_read_first_match_a_model_across_writes_commits_and_reopens(workspace):
    rng, rounds = model_run(4)
    names = ["s0", "s1", "s2", "n"]
    for round_ in range(rounds):
        prefix = "p%d" % round_
        kovrel.open(prefix)
        root = m.Root()
        model = []
        objects = []

        def add():
            obj = Holder()
            values = {}
            for name in names:
                if name == "n":
                    values[name] = rng.randrange(100)
                else:
                    values[name] = _record_value(rng) if rng.random() < 0.8 else None
                setattr(obj, name, values[name])
            setattr(root, "o%d" % len(model), obj)
            model.append(values)
            objects.append(obj)

        def check(i, fresh):
            obj = getattr(root, "o%d" % i) if fresh else objects[i]
            order = names[:]
            rng.shuffle(order)
            for name in order:
                if name in model[i]:
                    assert getattr(obj, name) == model[i][name], (i, name)
                else:
                    with pytest.raises(AttributeError):
                        getattr(obj, name)

        for _ in range(30):
            add()
        kovrel.commit()
        for step in range(400):
            op = rng.randrange(100)
            i = rng.randrange(len(model))
            if op < 30:
                check(i, fresh=rng.random() < 0.5)
            elif op < 55:
                name = rng.choice(names[:3])
                if name in model[i] and rng.random() < 0.2:
                    delattr(objects[i], name)
                    del model[i][name]
                else:
                    model[i][name] = _record_value(rng)
                    setattr(objects[i], name, model[i][name])
            elif op < 62:
                # New records, no free: on pages read through just before.
                add()
                if rng.random() < 0.5:
                    check(len(model) - 1, fresh=False)
            elif op < 72:
                kovrel.commit()
            elif op < 76:
                kovrel.commit()
                kovrel.close()
                kovrel._init(str(workspace))
                kovrel.open(prefix)
                root = m.Root()
                objects = [getattr(root, "o%d" % k) for k in range(len(model))]
            else:
                # A pass over every object, as a walk over the store reads it.
                fresh = rng.random() < 0.5
                for k in range(len(model)):
                    check(k, fresh)
        for k in range(len(model)):
            check(k, fresh=True)
        kovrel.close()
        kovrel._init(str(workspace))


@memo
class Renamed:
    pass


# The pass over every member names each member through the class's table of
# names, kept across objects and states: after a rename the pass must offer
# the member under its new name only (a name kept from before would serve
# the old name). Every member is read twice per state, so that each state's
# pass runs, and a str and a bytes member ride along.
def test_a_renamed_field_is_kept_under_its_new_name_only(workspace):
    kovrel.open("p")
    held = Renamed()
    held.a, held.b, held.c = 1, "two", b"three"
    m.Root("t").ref = held
    kovrel.commit()
    for name, value in (("a", 1), ("b", "two"), ("c", b"three")):
        assert read_twice(held, name) == value
    kovrel.rename_field(Renamed, "a", "renamed")
    kovrel.commit()
    for name, value in (("b", "two"), ("renamed", 1), ("c", b"three")):
        assert read_twice(held, name) == value, name
    with pytest.raises(AttributeError):
        held.a


# The pass over every member lists each packed flag and None as a member of
# its own, so an object of few stored words may list more members than the
# pass notes in place (64). Objects of that many flags and Nones, some of
# them deleted or given up for a full value, with str, bytes and numbers
# among them, read back as written at their first read after a reopen and
# at every read after, in any order.
@pytest.mark.never_crash
def test_objects_listing_many_packed_members_read_back_after_a_reopen(workspace):
    rng, rounds = model_run(3)
    for round_ in range(rounds):
        prefix = "p%d" % round_
        kovrel.open(prefix)
        root = m.Root()
        models = []
        for k in range(4):
            obj = Holder()
            model = {}
            written = []
            for i in range(rng.choice([40, 70, 130])):
                if rng.random() < 0.85:
                    value = rng.choice([True, False, None])
                else:
                    value = rng.choice([i, "s%d" % i, b"b%d" % i, i / 4])
                setattr(obj, "f%d" % i, value)
                model["f%d" % i] = value
                written.append("f%d" % i)
            for name in rng.sample(sorted(model), len(model) // 8):
                if rng.random() < 0.5:
                    delattr(obj, name)
                    del model[name]
                else:
                    model[name] = "full %s" % name
                    setattr(obj, name, model[name])
            setattr(root, "o%d" % k, obj)
            models.append((model, written))
        kovrel.commit()
        kovrel.close()
        kovrel._init(str(workspace))
        kovrel.open(prefix)
        root = m.Root()
        for k, (model, written) in enumerate(models):
            obj = getattr(root, "o%d" % k)
            # Deleted names too (they raise); never written ones a class
            # knows read as None, which is not what this test is about.
            names = written[:]
            rng.shuffle(names)
            for _ in range(2):
                for name in names:
                    if name in model:
                        assert getattr(obj, name) == model[name], (round_, k, name)
                    else:
                        with pytest.raises(AttributeError):
                            getattr(obj, name)
        kovrel.close()
        kovrel._init(str(workspace))
