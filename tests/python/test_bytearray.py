# The persistent ByteArray from Python: a model test of changes and reads
# against the built-in bytearray and bytes (reread after reopens and in a
# second process), the edge cases with their exact texts, and the life cycle
# (read-only prefix, closed prefix, the type called directly).
#
# This system's own behaviour, which the model leaves out: a ByteArray
# equals only a ByteArray (never bytes or a bytearray); its forwarded
# methods that give bytes give a new ByteArray made in the current prefix;
# an assignment or insert past the end is RuntimeError "Index out of range:
# <i>" (Python's insert clamps); a value that is not an int is RuntimeError
# "Expected an integer object, got <type>"; extend stops at the first bad
# item, keeping those before it; count takes an int, bytes or a ByteArray
# (not a bytearray); no slices and no del.
import gc

import pytest

import kovrel
import memo_models as m
from helpers import model_run

# The forwarders, each with argument lists to try; those that give bytes
# back give a ByteArray.
FORWARDED = {
    "capitalize": [()], "removeprefix": [(b"a",), (b"",)], "removesuffix": [(b"b",)],
    "decode": [(), ("latin-1",), ("ascii", "replace")], "endswith": [(b"b",), ((b"x", b"a"),), (b"a", 0, 2)],
    "find": [(b"ab",), (b"a", 2), (98,), (b"",)], "index": [(b"a",)], "join": [([b"x", b"yz"],), ([],)],
    "partition": [(b"b",)], "replace": [(b"a", b"XY"), (b"b", b"", 1)], "rfind": [(b"a",), (b"zz",)],
    "rindex": [(b"b",)], "rpartition": [(b"a",)], "startswith": [(b"ab",)], "translate": [(bytes(range(255, -1, -1)),)],
    "center": [(9,), (10, b"*")], "ljust": [(7,)], "lstrip": [(), (b"a",)], "rjust": [(6, b"-")],
    "rstrip": [(), (b"b ",)], "split": [(), (b"a",), (b"b", 1)], "strip": [(), (b"ab",)], "expandtabs": [(), (3,)],
    "isalnum": [()], "isalpha": [()], "isascii": [()], "isdigit": [()], "islower": [()], "isspace": [()],
    "istitle": [()], "isupper": [()], "lower": [()], "splitlines": [(), (True,)], "swapcase": [()], "title": [()],
    "upper": [()], "zfill": [(8,)],
}
ALPHABET = b"ab A\t\n1\xff"


def outcome(call):
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001 - compared with the model's
        return type(e), str(e)


def check_forwarded(b, model, rng):
    data = bytes(model)
    for name in rng.sample(sorted(FORWARDED), 6):
        for args in FORWARDED[name]:
            ours = outcome(lambda: getattr(b, name)(*args))
            theirs = outcome(lambda: getattr(data, name)(*args))
            if isinstance(theirs[1], bytes):
                assert ours[0] == "ok" and type(ours[1]) is kovrel.types.ByteArray, (name, args)
                ours = ("ok", bytes(ours[1]))
            assert ours == theirs, (name, args)


def check_reads(b, model):
    assert len(b) == len(model)
    assert list(b) == list(model)
    assert [x for x in b] == list(model)
    if model:
        assert (b[0], b[-1], b[len(model) // 2]) == (model[0], model[-1], model[len(model) // 2])
    with pytest.raises(IndexError, match=f"^Index out of range: {len(model)}$"):
        b[len(model)]
    for pattern in (97, 255, b"a", b"ab", b"", b"aa"):
        assert b.count(pattern) == model.count(pattern)


@pytest.mark.never_crash
def test_random_changes_match_the_built_in_bytearray(workspace, second):
    rng, rounds = model_run(300)
    kovrel.open("shared", "rw")
    root = m.Root()
    b = root.data = kovrel.bytearray(b"")
    model = bytearray()
    for step in range(rounds):
        op = rng.randrange(9)
        if op == 0:
            value = rng.choice(ALPHABET)
            b.append(value)
            model.append(value)
        elif op == 1:
            items = bytes(rng.choice(ALPHABET) for _ in range(rng.choice([0, 1, 5, 300])))
            source = rng.choice([items, list(items), (x for x in items), bytearray(items)])
            b.extend(source)
            model.extend(items)
        elif op == 2 and model:
            at = rng.randrange(-len(model), len(model))
            value = rng.choice(ALPHABET)
            b[at] = value
            model[at] = value
        elif op == 3:
            at = rng.randrange(-len(model), len(model) + 1)
            value = rng.choice(ALPHABET)
            b.insert(at, value)
            model.insert(at, value)
        elif op == 4:
            pattern = bytes(rng.choice(b"ab") for _ in range(rng.randrange(4)))
            other = kovrel.bytearray(pattern)
            assert (b.count(pattern), b.count(other)) == (model.count(pattern), model.count(pattern))
        elif op == 5:
            check_forwarded(b, model, rng)
        elif op == 6:
            # A value that is no byte changes nothing.
            bad = rng.choice([256, -1, 2**70, "a", 1.0])
            error = ValueError if isinstance(bad, int) else RuntimeError
            with pytest.raises(error):
                rng.choice([lambda: b.append(bad), lambda: b.insert(0, bad), lambda: b.__setitem__(0, bad)
                            if model else b.append(bad)])()
        elif op == 7:
            other = kovrel.bytearray(bytes(model))
            assert b == other and not (b != other)
            if model:
                other[0] = (model[0] + 1) % 256
                assert b != other
            assert b != bytes(model) and b != model
        elif op == 8 and rng.random() < 0.3:
            kovrel.commit()
            kovrel.close()
            gc.collect()
            kovrel._init(str(workspace))
            kovrel.open("shared", "rw")
            root = m.Root()
            b = root.data
        check_reads(b, model)
    kovrel.commit()
    kovrel.close()
    result = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")

        def show():
            data = m.Root().data
            print(type(data).__name__, bytes(data).hex())

        show()
        kovrel.close()
    """)
    assert (result.returncode, result.stdout) == (0, f"ByteArray {bytes(model).hex()}\n"), result.stderr


def test_edge_texts(workspace):
    kovrel.open("p", "rw")
    b = kovrel.bytearray(b"abc")
    assert (b[0], len(b), b[-1], list(b)) == (97, 3, 99, [97, 98, 99])
    assert (b.count(98), b.count(b""), b.count(b"bc"), b.find(b"c"), b.split()) == (1, 4, 1, 2, [b"abc"])
    assert kovrel.bytearray(b"aaa").count(b"aa") == 1
    assert bytes(b.upper()) == b"ABC" and type(b.upper()) is kovrel.types.ByteArray
    assert b == kovrel.bytearray(b"abc") and b != b"abc" and b != bytearray(b"abc")
    cases = [
        (lambda: b[3], IndexError, "Index out of range: 3"),
        (lambda: b[-4], IndexError, "Index out of range: 18446744073709551615"),
        (lambda: b.__setitem__(3, 1), RuntimeError, "Index out of range: 3"),
        (lambda: b.insert(4, 1), RuntimeError, "Index out of range: 4"),
        (lambda: b.insert(-5, 1), RuntimeError, "Index out of range: 18446744073709551614"),
        (lambda: b.insert(2**40, 1), OverflowError, None),
        (lambda: b.insert("0", 1), TypeError, "insert() takes an integer as first argument"),
        (lambda: b.insert(0), TypeError, "insert() takes exactly two argument"),
        (lambda: b.append(), TypeError, "append() takes exactly one argument"),
        (lambda: b.append(1, 2), TypeError, "append() takes exactly one argument"),
        (lambda: b.append(300), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.append(-1), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.append("x"), RuntimeError, "Expected an integer object, got str"),
        (lambda: b.extend(), TypeError, "extend() takes one argument."),
        (lambda: b.extend(5), TypeError, "extend() argument must be iterable."),
        (lambda: b.extend([1, 256]), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.count(), TypeError, "count() takes exactly one argument"),
        (lambda: b.count(256), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.count(-1), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.count(2**70), ValueError, "byte must be in range(0, 256)"),
        (lambda: b.count(bytearray(b"a")), TypeError, "count() takes an integer, bytearray or bytes as argument"),
        (lambda: b.count("a"), TypeError, "count() takes an integer, bytearray or bytes as argument"),
        (lambda: b.x, AttributeError, "ByteArray object has no attribute 'x'"),
        (lambda: b.__delitem__(0), TypeError, "ByteArray object doesn't support item deletion"),
        (lambda: b[0:1], TypeError, None),
        (lambda: b.find(1.5), TypeError, None),
        (lambda: b.index(b"z"), ValueError, "subsection not found"),
        (lambda: kovrel.bytearray(), TypeError, "make_bytearray() takes exacly 1 arguments"),
        (lambda: kovrel.bytearray(b"a", b"b"), TypeError, "make_bytearray() takes exacly 1 arguments"),
        (lambda: kovrel.bytearray("abc"), TypeError, "bytearray() argument needs to be bytearray"),
        (lambda: kovrel.bytearray(bytearray(b"a")), TypeError, "bytearray() argument needs to be bytearray"),
    ]
    for call, error, text in cases:
        with pytest.raises(error) as caught:
            call()
        if text is not None:
            assert str(caught.value) == text
    # [1, 256] appended its first item before it stopped; nothing else changed.
    assert bytes(b) == b"abc\x01"
    with pytest.raises(TypeError):
        hash(b)
    for op in (lambda: b < b, lambda: b + b, lambda: b * 2):
        with pytest.raises(TypeError):
            op()
    b[-1] = 0
    b.append(True)
    assert bytes(b) == b"abc\x00\x01"
    b.insert(-1, 120)
    b.insert(len(b), 121)
    assert bytes(b) == b"abc\x00x\x01y"
    big = kovrel.bytearray(bytes(range(256)) * 40)
    assert big.count(7) == 40 and big.count(bytes(range(256))) == 40 and big.rfind(b"\x00\x01") == 256 * 39


def test_forwarders_build_in_the_current_prefix(workspace):
    kovrel.open("a", "rw")
    b = kovrel.bytearray(b" abc ")
    kovrel.open("b", "rw")
    made = [b.upper(), b.strip(), b.replace(b"a", b"z"), b.join([b"1", b"2"])]
    assert [bytes(x) for x in made] == [b" ABC ", b"abc", b" zbc ", b"1 abc 2"]
    assert b.find(b"c") == 3 and b.startswith(b" ")
    kovrel.close("b")
    assert bytes(b) == b" abc "
    for x in made:
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            len(x)


@pytest.mark.never_crash
def test_life_cycle_read_only_closed_and_called_directly(workspace):
    kovrel.open("p", "rw")
    m.Root().data = kovrel.bytearray(b"xyz")
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p", "r")
    b = m.Root().data
    assert bytes(b) == b"xyz" and b.find(b"z") == 2 and b.count(b"y") == 1
    refused = [lambda: b.append(1), lambda: b.extend([1]), lambda: b.insert(0, 1), lambda: b.__setitem__(0, 1),
               lambda: b.upper(), lambda: kovrel.bytearray(b"a")]
    for op in refused:
        with pytest.raises(RuntimeError, match="^Cannot modify read-only prefix: p$"):
            op()
    assert bytes(b) == b"xyz"
    kovrel.close()
    closed = [lambda: len(b), lambda: b[0], lambda: list(b), lambda: b.append(1), lambda: b.extend([1]),
              lambda: b.insert(0, 1), lambda: b.__setitem__(0, 1), lambda: b.count(1), lambda: b.upper(),
              lambda: b.find(b"x"), lambda: b == b]
    for op in closed:
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            op()
    empty = kovrel.types.ByteArray()
    for op in (lambda: len(empty), lambda: empty[0], lambda: empty.append(1), lambda: empty.count(1),
               lambda: empty.upper(), lambda: empty == empty):
        with pytest.raises(RuntimeError, match="^Object instance inaccessible$"):
            op()
    del empty
    gc.collect()
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.bytearray(b"a")


def test_a_reader_sees_a_writers_changes_after_each_commit(workspace, second):
    writer = second.start("""
        import memo_models as m
        kovrel._init('.')
        kovrel.open('p', 'rw', autocommit=False)
        root = m.Root()
        root.data = kovrel.bytearray(b"a")
        kovrel.commit()
        print(kovrel.get_state_num('p', True), flush=True)
        for line in sys.stdin:
            root.data.insert(0, int(line))
            root.data.append(int(line))
            kovrel.commit()
            print(kovrel.get_state_num('p', True), flush=True)
        del root
        kovrel.close()
    """)
    try:
        state = int(writer.stdout.readline())
        kovrel.open("p", "r")
        assert kovrel.wait("p", state, 10000) is True
        b = m.Root().data
        expected = bytearray(b"a")
        for value in (120, 121, 122):
            writer.stdin.write(f"{value}\n")
            writer.stdin.flush()
            state = int(writer.stdout.readline())
            assert kovrel.wait("p", state, 10000) is True
            expected.insert(0, value)
            expected.append(value)
            # The same object reads the committed change (its prefix refreshes
            # before the read).
            assert (len(b), list(b), b.count(value), b.rfind(bytes([value]))) == (
                len(expected), list(expected), 2, len(expected) - 1)
    finally:
        writer.stdin.close()
        assert writer.wait(30) == 0, writer.stderr.read()
