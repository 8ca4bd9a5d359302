# Bad input reaches a clear error, never a crash, and loses no committed
# data: prefix names that would leave the root, arguments of wrong types,
# and prefix files that are damaged, cut short or not prefix files at all.
import os

import pytest

import kovrel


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
