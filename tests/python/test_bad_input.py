# Bad input reaches a clear error, never a crash, and loses no committed
# data: prefix names that would leave the root, arguments of wrong types,
# and prefix files that are damaged, cut short or not prefix files at all.
import json
import os

import pytest

import kovrel
import memo_models as m


@pytest.mark.never_crash
def test_prefix_names(workspace):
    outside = sorted(os.listdir(workspace.parent))
    refused = [
        ("../x", RuntimeError, "Invalid prefix name: '../x"),
        ("a/../../x", RuntimeError, "Invalid prefix name: 'a/../../x"),
        ("", RuntimeError, "Invalid prefix name: '"),
        ("/", RuntimeError, "Invalid prefix name: '/"),
        ("a/", RuntimeError, "Invalid prefix name: 'a/"),
        ("./a", RuntimeError, "Invalid prefix name: './a"),
        # Refused by the argument parser (drop reports its own TypeError).
        ("a\0b", (ValueError, TypeError), None),
    ]
    for name, error, message in refused:
        for call in (lambda: kovrel.open(name), lambda: kovrel.open(name, "r"), lambda: kovrel.drop(name),
                     lambda: kovrel.wait(name, 1, 1), lambda: kovrel.commit(name), lambda: kovrel.close(name)):
            with pytest.raises(error) as info:
                call()
            assert message is None or str(info.value) == message
    kovrel.open("/a")
    kovrel.open("sub/b")
    assert kovrel._get_current_prefix()[0] == "sub/b"
    assert sorted(os.listdir(workspace)) == ["a.kvl", "a.kvl.lock", "sub"]
    assert (workspace / "sub" / "b.kvl").is_file()
    assert sorted(os.listdir(workspace.parent)) == outside


@pytest.mark.never_crash
def test_arguments_of_wrong_types(workspace):
    calls = [
        lambda: kovrel.open(None), lambda: kovrel.open(b"p"), lambda: kovrel.open("p", None),
        lambda: kovrel.open("p", "rw", slab_size=1.5), lambda: kovrel.open("p", lock_flags=[]),
        lambda: kovrel.open("p", nope=1), lambda: kovrel._init(str(workspace), config=1),
        lambda: kovrel.close(1), lambda: kovrel.commit(1), lambda: kovrel.get_state_num(1),
        lambda: kovrel.wait("p", "1"), lambda: kovrel.wait("p", 1 << 40), lambda: kovrel._async_wait(None, 1, 1),
    ]
    for call in calls:
        with pytest.raises((TypeError, ValueError, OverflowError, RuntimeError)):
            call()
    assert os.listdir(workspace) == []


def damaged_copies(data):
    flipped = bytearray(data)
    for i in range(0, len(flipped), 97):
        flipped[i] ^= 0xFF
    header = bytearray(data)
    for i in range(4096):
        header[i] ^= 0x55
    return {
        "text": b"hello, not a prefix\n",
        "empty": b"",
        "tiny": data[:100],
        "half": data[: len(data) // 2],
        "flipped": bytes(flipped),
        "header": bytes(header),
    }


@pytest.mark.never_crash
def test_damaged_prefix_files_are_refused_by_name(workspace):
    kovrel.open("good")
    kovrel.open("model")
    kovrel.close()
    data = (workspace / "model.kvl").read_bytes()
    good = (workspace / "good.kvl").read_bytes()
    for name, content in damaged_copies(data).items():
        (workspace / f"{name}.kvl").write_bytes(content)

    kovrel._init(str(workspace))
    kovrel.open("good")
    state = kovrel.get_state_num("good")
    for name in damaged_copies(data):
        for mode in ("r", "rw"):
            with pytest.raises(RuntimeError, match=f"^Cannot open prefix {name}: "):
                kovrel.open(name, mode)
            # Refused whole: nothing of it stays open, and the file is left
            # as it was.
            assert kovrel._get_current_prefix()[0] == "good"
            assert (workspace / f"{name}.kvl").read_bytes() == damaged_copies(data)[name]
    assert kovrel.get_state_num("good") == state
    kovrel.close()
    assert (workspace / "good.kvl").read_bytes() == good
    kovrel._init(str(workspace))
    kovrel.open("good", "r")
    assert kovrel.get_state_num("good") == state - 1


@pytest.mark.never_crash
def test_sizes_a_prefix_cannot_be_made_with(workspace):
    for size in (0, 1, 4095, 4097, 0xFFFFFFFF):
        with pytest.raises(RuntimeError):
            kovrel.open("p", "rw", slab_size=size)
        # The half-made prefix is gone with its file.
        assert not (workspace / "p.kvl").exists()
    for key in ("meta_io_step_size", "page_io_step_size"):
        for size in (0, 1, 0xFFFFFFFF):
            kovrel.open("p", "rw", **{key: size})
            kovrel.close()
            kovrel._init(str(workspace))
            kovrel.open("p", "r")
            assert kovrel.get_state_num("p") == 1
            kovrel.close()
            kovrel._init(str(workspace))
            kovrel.drop("p")


def commit_points(name, count):
    """The prefix `name` with `count` commits, each adding a point to its root."""
    kovrel.open(name)
    root = m.Root(name)
    for i in range(count):
        setattr(root, f"p{i}", m.Point(i, "s" * i))
        root.count = i + 1
        kovrel.commit()


@pytest.mark.never_crash
def test_truncated_prefix_files_are_refused_in_both_modes(workspace):
    commit_points("model", 30)
    kovrel.close()
    data = (workspace / "model.kvl").read_bytes()
    # Cut inside the first blocks of the streams, as a copy cut short leaves
    # the file; only the header: a file whose creation never completed.
    cuts = {"header": 4096, "cut8k": 8192, "cut20k": 20480}
    for name, size in cuts.items():
        (workspace / f"{name}.kvl").write_bytes(data[:size])

    kovrel._init(str(workspace))
    for name, size in cuts.items():
        path = workspace / f"{name}.kvl"
        for mode in ("r", "rw"):
            with pytest.raises(RuntimeError) as info:
                kovrel.open(name, mode)
            assert str(info.value) == (f"Cannot open prefix {name}: Damaged prefix file: {path}: truncated "
                                       f"({size} bytes, inside the blocks made at its creation)")
            assert path.read_bytes() == data[:size]


@pytest.mark.never_crash
def test_a_file_cut_inside_its_pages_is_named_as_damaged(workspace):
    commit_points("model", 30)
    kovrel.close()
    data = (workspace / "model.kvl").read_bytes()
    # The last commits' pages lie at the file's end.
    (workspace / "cut.kvl").write_bytes(data[: len(data) - 3 * 4096])
    kovrel._init(str(workspace))
    path = workspace / "cut.kvl"
    for mode in ("r", "rw"):
        with pytest.raises(RuntimeError) as info:
            kovrel.open("cut", mode)
            root = m.Root()
            [getattr(root, f"p{i}").y for i in range(30)]
        assert str(info.value).startswith(f"Cannot open prefix cut: Damaged prefix file: {path}: truncated (")


LIMIT = 229


@pytest.mark.never_crash
def test_prefix_name_length_has_one_limit_and_says_why(workspace, second):
    longest = "n" * LIMIT
    nested = "d" * LIMIT + "/" + longest
    for name in (longest, nested):
        kovrel.open(name)
        m.Root(name)
        kovrel.commit()
        kovrel.close(name)
    # Another process (another process id: the temporary file's name must
    # not depend on it) opens and makes them alike.
    result = second.run(f"""
        kovrel.open({longest!r}, "r")
        kovrel.open("x" * {LIMIT}, "rw")
        kovrel.commit()
        print(kovrel.get_state_num({longest!r}))
        kovrel.close()
    """)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout) > 0
    assert (workspace / ("x" * LIMIT + ".kvl")).is_file()

    for name in ("n" * (LIMIT + 1), "d" * (LIMIT + 1) + "/p", "d/" + "n" * (LIMIT + 1)):
        for call in (lambda: kovrel.open(name), lambda: kovrel.open(name, "r"), lambda: kovrel.drop(name)):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == (f"Invalid prefix name: '{name}': File name too long "
                                       f"(at most {LIMIT} bytes between separators)")
    assert sorted(os.listdir(workspace)) == sorted(
        ["d" * LIMIT, longest + ".kvl", longest + ".kvl.lock", "x" * LIMIT + ".kvl", "x" * LIMIT + ".kvl.lock"])


SWEEP = """
import json, os, sys
import memo_models as m
data = open(sys.argv[1], "rb").read()
for offset in json.loads(sys.argv[2]):
    damaged = bytearray(data)
    damaged[offset] ^= 0x19
    with open("d.kvl", "wb") as out:
        out.write(damaged)
    kovrel._init(".")
    phase = "open"
    try:
        kovrel.open("d", "r")
        phase = "read"
        root = m.Root()
        values = [(getattr(root, f"p{i}").x, getattr(root, f"p{i}").y) for i in range(root.count)]
        print(json.dumps([offset, "read", None, None]))
    except Exception as e:
        print(json.dumps([offset, phase, type(e).__name__, str(e)]))
    kovrel.close()
"""


@pytest.mark.never_crash
def test_damage_is_reported_as_the_opens_error_without_engine_internals(workspace, second):
    commit_points("model", 12)
    kovrel.close()
    model = workspace / "model.kvl"
    data = model.read_bytes()
    # Bytes of the data pages (slabs, their trees, the objects) and of the
    # streams' blocks, a sample of every such byte.
    offsets = [i for i in range(4096, len(data)) if data[i]][::41]
    script = SWEEP.replace("sys.argv[1]", repr(str(model))).replace("sys.argv[2]", repr(json.dumps(offsets)))
    # Under the sanitizers the leak check of this one long process is left
    # out: its exit-time tracer has been seen to die of its own fault (signal
    # 11 inside the tracer) after hundreds of opens; the memory checks stay
    # on, and the short run below checks the damaged opens for leaks.
    if "ASAN_OPTIONS" in second.env:
        second.env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = second.run(script, timeout=600)
    if "ASAN_OPTIONS" in second.env:
        second.env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"]
        short = second.run(SWEEP.replace("sys.argv[1]", repr(str(model))).replace(
            "sys.argv[2]", repr(json.dumps(offsets[::len(offsets) // 8 or 1]))), timeout=600)
        assert short.returncode == 0, short.stderr[-2000:]
    assert result.returncode == 0, result.stderr[-2000:]
    outcomes = [json.loads(line) for line in result.stdout.splitlines()]
    assert [o[0] for o in outcomes] == offsets
    for offset, phase, error, message in outcomes:
        if error is None:
            continue
        assert ".cpp" not in message and "Exception class" not in message, (offset, message)
        if phase == "open":
            assert error == "RuntimeError" and message.startswith("Cannot open prefix d: "), (offset, error, message)


# Damage the open reads on its way, placed by what it reaches rather than by
# offset, as the file's bytes move from run to run (its ids and times): the
# address stored after each of the fixture's root record names, and the
# class address after the root class's key in the class index.
# The page holding the class index's first copy may be the base that later
# commits' diffs apply to (as the prefix's layout falls): damaged, the diff
# no longer applies, and the open refuses that instead.
CLASS_DAMAGE = ("Class not found: ", "o_diff_buffer::apply: corrupt diff data")
DAMAGED_AT_OPEN = [
    (b"kvl::object_model::TagIndex", 0, "Damaged tag index of prefix d: root record at "),
    (b"kvl::object_model::TagIndex", 1, "Damaged tag index of prefix d: root record at "),
    (b"kvl::object_model::ClassFactory", 0, "No record of 74 bytes at address "),
    (b"kvl::object_model::ClassFactory", 1, "No record of 74 bytes at address "),
    (b"kvl::object_model::EnumFactory", 0, "No record of 34 bytes at address "),
    (b"kvl::object_model::EnumFactory", 1, "No record of 34 bytes at address "),
    (b"cls:memo_models.Root.pkg:memo_models", 0, CLASS_DAMAGE),
    (b"cls:memo_models.Root.pkg:memo_models", 2, CLASS_DAMAGE),
    (b"cls:memo_models.Root.pkg:memo_models", 3, CLASS_DAMAGE),
]


@pytest.mark.never_crash
def test_records_and_classes_the_open_reads_refuse_damage_as_the_opens_error(workspace, second):
    commit_points("model", 12)
    kovrel.close()
    model = workspace / "model.kvl"
    data = model.read_bytes()
    offsets = []
    for key, past, _ in DAMAGED_AT_OPEN:
        # The first copy (later commits write the class index page again).
        offsets.append(data.index(key) + len(key) + past)
    script = SWEEP.replace("sys.argv[1]", repr(str(model))).replace("sys.argv[2]", repr(json.dumps(offsets)))
    result = second.run(script, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    outcomes = [json.loads(line) for line in result.stdout.splitlines()]
    assert [o[0] for o in outcomes] == offsets
    for (key, past, expected), (offset, phase, error, message) in zip(DAMAGED_AT_OPEN, outcomes):
        assert (phase, error) == ("open", "RuntimeError"), (key, past, phase, error, message)
        expected = expected if isinstance(expected, tuple) else (expected,)
        assert message.startswith(tuple("Cannot open prefix d: " + e for e in expected)), (key, past, message)
