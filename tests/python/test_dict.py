# kovrel dicts from Python: the edge table with its exact texts, keys that
# Python calls equal, str text read back around the word size, the kinds of
# exact ints and strs beside bool and subclasses, enum keys of other prefixes, update and the makers,
# iterators and views over a changing dict, the life cycle (read-only and
# closed prefixes, the types called directly, changes written by the close
# without a commit), bad input, and dicts stored as members read back in a
# second process.
import datetime
import decimal
import gc
import os
import sys

import pytest

import kovrel
from helpers import memo

UTC = datetime.timezone.utc
PLUS_ONE = datetime.timezone(datetime.timedelta(hours=1))
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def raised(call):
    """(type, first argument) of what the call raised, or ('ok', its result)."""
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001  (the table says which)
        return type(e), e.args[0] if e.args else None


@pytest.mark.never_crash
def test_edge_table(p):
    d = kovrel.dict({"a": 1}, b=2)
    table = [
        (lambda: d.get(), (TypeError, " get expected at least 1 argument")),
        (lambda: d.get(1, 2, 3), (TypeError, "get expected at most 2 arguments")),
        (lambda: d.pop(), (TypeError, "pop expected at least 1 argument")),
        (lambda: d.pop(1, 2, 3), (TypeError, "pop expected at most 2 arguments")),
        (lambda: d.setdefault(), (TypeError, "setdefault expected at least 1 argument")),
        (lambda: d.setdefault(1, 2, 3), (TypeError, "setdefault expected at most 2 arguments")),
        (lambda: d.fromkeys(), (TypeError, " fromkeys expected at least 1 argument")),
        (lambda: d.fromkeys("a", 1, 2), (TypeError, "fromkeys expected at most 2 arguments")),
        (lambda: d.fromkeys(5), (TypeError, "argument must be a sequence or dict")),
        (lambda: kovrel.dict({}, {}), (TypeError, "dict expected at most 1 argument")),
        (lambda: d.update({}, {}), (TypeError, "dict expected at most 1 argument")),
        (lambda: kovrel.dict(5), (TypeError, "argument must be a sequence or dict")),
        (lambda: kovrel.dict([(1, 2, 3)]),
         (ValueError, "dictionary update sequence element #0 has length 1; 2 is required")),
        (lambda: kovrel.dict([(1, 2), "abc"]),
         (ValueError, "dictionary update sequence element #0 has length 1; 2 is required")),
        (lambda: kovrel.dict([(1, 2), 5]),
         (TypeError, "cannot convert dictionary update sequence element #1 to a sequence")),
        (lambda: d.__setitem__([1], 1), (TypeError, "Unable to find hash function for key of type: list")),
        (lambda: d.__setitem__((1, [2]), 1), (TypeError, "Unable to find hash function for key of type: tuple")),
        (lambda: d.__delitem__({}), (TypeError, "Unable to find hash function for key of type: dict")),
        (lambda: d[[1]], (KeyError, "Cannot get hash for key: [1]")),
        (lambda: d["zz"], (KeyError, "zz")),
        (lambda: d[(1, 2)], (KeyError, (1, 2))),
        (lambda: d.__delitem__("zz"), (KeyError, "zz")),
        (lambda: d.pop("zz"), (KeyError, "not found")),
        (lambda: d.pop("zz", None), ("ok", None)),
        (lambda: d.pop("zz", 7), ("ok", 7)),
        (lambda: d.get("zz"), ("ok", None)),
        (lambda: d.get("a", 7), ("ok", 1)),
        (lambda: [1] in d, (TypeError, "unhashable type: 'list'")),
        (lambda: d.get([1]), (TypeError, "unhashable type: 'list'")),
        (lambda: d.__setitem__(float("nan"), 1), (RuntimeError, "Unable to hash NaN")),
        (lambda: d.__setitem__(object(), 1), (RuntimeError, "Type unsupported by kovrel: object")),
        (lambda: d.__setitem__("c", object()), (RuntimeError, "Type unsupported by kovrel: object")),
        (lambda: kovrel.dict().popitem(), (KeyError, "popitem(): dictionary is empty")),
        (lambda: d < d, (TypeError, "'<' not supported between instances of 'Dict' and 'Dict'")),
        (lambda: hash(d), (TypeError, "unhashable type: 'Dict'")),
    ]
    for call, expected in table:
        assert raised(call) == expected, expected
    # None of it changed the dict.
    assert d == {"a": 1, "b": 2} and len(d) == 2


@pytest.mark.never_crash
def test_text_form_comparisons_and_views(p):
    assert repr(kovrel.dict()) == "{}" and str(kovrel.dict()) == "{}"
    assert repr(kovrel.dict(a=1)) == "{'a': 1}" == str(kovrel.dict(a=1))
    loop = kovrel.dict()
    loop[1] = loop
    assert repr(loop) == "{1: {...}}"
    nested = kovrel.dict(x=kovrel.dict(y=[1, {"z": None}]))
    assert repr(nested) == "{'x': {'y': [1, {'z': None}]}}"
    # Deeper than the interpreter's recursion limit: written on a work list.
    depth = 300 if SANITIZED else 3000
    deep = kovrel.dict()
    for _ in range(depth):
        deep = kovrel.dict({1: deep})
    assert repr(deep) == "{1: " * depth + "{}" + "}" * depth

    same = kovrel.dict({1: "a", "b": [2]})
    assert same == {1: "a", "b": [2]} and {1: "a", "b": [2]} == same
    assert same == kovrel.dict({1: "a", "b": [2]}) and same == same
    for other in ({1: "a"}, {1: "a", "b": [3]}, {1: "a", "c": [2]}, kovrel.dict({1: "a", "b": [2], 3: 3}), [1, "b"],
                  None, "x"):
        assert same != other and not (same == other)
    assert kovrel.dict() == {} and kovrel.dict() != []

    d = kovrel.dict(a=1)
    keys, values, items = d.keys(), d.values(), d.items()
    assert type(keys).__name__ == "Dict" and type(keys) is not type(d)
    d["b"] = 2
    assert len(keys) == len(values) == len(items) == 2
    assert set(keys) == {"a", "b"} and sorted(values) == [1, 2] and set(items) == {("a", 1), ("b", 2)}
    assert all(type(item) is tuple and len(item) == 2 for item in items)
    assert "a" in keys and "c" not in keys and 2 in values and 3 not in values
    assert ("a", 1) in items and ("a", 2) not in items and "a" not in items and [1] not in keys.__iter__()
    del d
    gc.collect()
    # A view keeps its dict.
    assert set(keys) == {"a", "b"}


@pytest.mark.never_crash
def test_keys_python_calls_equal_are_one_key(p):
    d = kovrel.dict()
    # Stored first, kept: a new value under an equal key keeps the stored key.
    for key, value in [(1, "int"), (1.0, "float"), (True, "bool"), (decimal.Decimal(1), "decimal"),
                       (1.5, "f"), (decimal.Decimal("1.5"), "d"), (2**61, "i"), (2.0**61, "f61"),
                       (datetime.datetime(2020, 1, 1, 12, tzinfo=UTC), "utc"),
                       (datetime.datetime(2020, 1, 1, 13, tzinfo=PLUS_ONE), "+1")]:
        d[key] = value
    builtin = {1: "decimal", 1.5: "d", 2**61: "f61", datetime.datetime(2020, 1, 1, 12, tzinfo=UTC): "+1"}
    assert d == builtin and len(d) == 4
    kinds = sorted(type(k).__name__ for k in d)
    assert kinds == ["datetime", "float", "int", "int"]
    # 2**61 hashes as 1 does (Python's numeric hash): one bucket, two keys.
    assert d[True] == "decimal" and d[2**61] == "f61" and d[decimal.Decimal("1.5")] == "d"
    assert d[datetime.datetime(2020, 1, 1, 14, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))] == "+1"
    # str and bytes of one text hash alike and stay two keys; so do -1 and -2.
    d["abc"], d[b"abc"], d[-1], d[-2] = 1, 2, 3, 4
    assert (d["abc"], d[b"abc"], d[-1], d[-2]) == (1, 2, 3, 4)
    del d["abc"]
    assert b"abc" in d and "abc" not in d
    assert d.pop(1.0) == "decimal" and 1 not in d and True not in d and 2**61 in d


@pytest.mark.never_crash
def test_text_reads_back_as_stored_around_the_word_size(workspace):
    # Short ASCII text is copied straight into a new str once every byte is
    # known below 0x80, eight at a time: text of 0 to 25 characters with one
    # character past ASCII (two to four UTF-8 bytes) at every place, each a
    # key and (reversed) a value, read back by every walk and lookup, before
    # and after a reopen.
    texts = set()
    for n in range(26):
        base = "".join(chr(ord("a") + i) for i in range(n))
        texts.add(base)
        for at in range(n + 1):
            for odd in ("\x7f", "\x80", "\xe9", "\u20ac", "\U0001f600"):
                texts.add(base[:at] + odd + base[at:])
    expected = {text: text[::-1] for text in texts}

    def check(d):
        keys, values, items = list(d), list(d.values()), list(d.items())
        assert sorted(keys) == sorted(texts) and sorted(values) == sorted(expected.values())
        assert dict(items) == expected and all(d[text] == expected[text] for text in texts)
        assert all(type(k) is str for k in keys) and all(type(v) is str for v in values)

    kovrel.open("t")
    holder = Holder()
    holder.pairs = kovrel.dict(expected)
    check(holder.pairs)
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("t", "r")
    check(Holder().pairs)


@pytest.mark.never_crash
def test_exact_ints_and_strs_only_take_the_short_way_to_their_kind(p):
    # Ints and strs of exactly those types are stored without the type
    # table; bool (an int subclass) keeps its kind and other subclasses are
    # refused, as keys and as values.
    class Int(int):
        pass

    class Text(str):
        pass

    d = kovrel.dict()
    d["t"], d["f"], d["i"], d[True], d[2] = True, False, 1, "bool key", "int key"
    assert d["t"] is True and d["f"] is False and type(d["i"]) is int
    assert sorted(type(k).__name__ for k in d if not isinstance(k, str)) == ["bool", "int"]
    for bad in (Int(3), Text("x")):
        refused = (RuntimeError, f"Type unsupported by kovrel: {type(bad).__name__}")
        assert raised(lambda: d.__setitem__("v", bad)) == refused
        assert raised(lambda: d.__setitem__(bad, 1)) == refused
    assert "v" not in d and len(d) == 5


@pytest.mark.never_crash
def test_enum_keys_of_other_prefixes(workspace):
    kovrel.open("ro")
    kovrel.commit()
    kovrel.close("ro")
    color = kovrel._make_enum("DictKeyColor", ["RED", "GREEN"])
    missing = kovrel._make_enum("DictKeyMissing", ["X"])
    kovrel.open("one")
    d = kovrel.dict({color.RED: "red", (color.GREEN, 1): "pair"})
    kovrel.open("two")
    red_two, green_two = color.RED, color.GREEN
    assert d[red_two] == "red" and red_two in d and d.get((green_two, 1)) == "pair"
    d[red_two] = "again"
    assert len(d) == 2 and d[color.RED] == "again"
    kovrel.open("ro", "r")
    # Reprs: found through the dict's prefix; a value it lacks is absent.
    red_repr, x_repr = color.RED, missing.X
    assert type(red_repr).__name__ == "EnumValueRepr"
    assert red_repr in d and d[red_repr] == "again" and d.get(x_repr, "absent") == "absent" and x_repr not in d
    assert raised(lambda: d[x_repr])[0] is KeyError


@pytest.mark.never_crash
def test_update_and_the_makers(workspace):
    kovrel.open("a")
    d = kovrel.dict()

    class Mapping:
        def keys(self):
            return iter(["k", "l"])

        def __getitem__(self, key):
            return key * 2

    def pairs():
        yield "g", 1
        yield ["h", 2]

    d.update([[1, "list pair"], (2, "tuple pair"), "xy", b"zw"])
    d.update(pairs())
    d.update(Mapping(), m=3)
    d.update({"dict": 1}, dict=2)
    d.update(kovrel.dict(stored=1))
    d.update(d)
    d.update(d.items())
    assert d == {1: "list pair", 2: "tuple pair", "x": "y", 122: 119, "g": 1, "h": 2, "k": "kk", "l": "ll", "m": 3,
                 "dict": 2, "stored": 1}
    assert kovrel.dict(x=1, y=2) == {"x": 1, "y": 2} and kovrel.dict() == {}
    assert kovrel.dict({"a": 1}, b=2) == {"a": 1, "b": 2}
    assert kovrel.dict([(1, 2), (3, 4)]) == {1: 2, 3: 4}
    assert kovrel.dict(Mapping()) == {"k": "kk", "l": "ll"}
    # A failing element ends the update; what came before it stays.
    e = kovrel.dict()
    with pytest.raises(ValueError):
        e.update([(1, 1), (2, 2, 2), (3, 3)])
    assert e == {1: 1}

    def failing():
        yield 5, 5
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        e.update(failing())
    assert e == {1: 1, 5: 5}

    # fromkeys and kovrel.dict build in the current prefix, copy in the
    # source's: each outlives the close of the other prefix.
    kovrel.open("b")
    made = d.fromkeys(["x", "y"])
    fresh = kovrel.dict(q=1)
    made_with_value = d.fromkeys(iter("ab"), 0)
    copy = d.copy()
    assert made == {"x": None, "y": None} and made_with_value == {"a": 0, "b": 0}
    assert copy == d and copy is not d
    copy["new"] = 1
    assert "new" not in d
    kovrel.close("a")
    assert made == {"x": None, "y": None} and fresh == {"q": 1}
    for gone in (d, copy):
        assert raised(lambda: len(gone)) == (RuntimeError, "Object instance inaccessible")


@pytest.mark.never_crash
def test_iterators_and_views_follow_the_changes(p):
    d = kovrel.dict((i, str(i)) for i in range(200))
    # Pop each key the iterator returns: every key comes once.
    seen = []
    for key in d:
        seen.append(key)
        d.pop(key)
    assert sorted(seen) == list(range(200)) and len(d) == 0

    # Keys added ahead of a running iterator are reached (iteration follows
    # the stored hash, which for small ints is the int itself).
    d.update((i, i) for i in range(0, 20, 2))
    it = iter(d)
    assert [next(it) for _ in range(3)] == [0, 2, 4]
    d[5] = 5
    del d[6]
    d[100] = 100
    d[1] = 1
    assert list(it) == [5, 8, 10, 12, 14, 16, 18, 100]
    # Once at the end, it stays there.
    d[1000] = 1000
    assert raised(lambda: next(it)) == (StopIteration, None)
    items, values = iter(d.items()), iter(d.values())
    assert next(items) == (0, 0) and next(values) == 0
    d[0] = "zero"
    assert next(items) == (1, 1) and next(values) == 1
    assert list(d.values())[0] == "zero"
    # The iterator keeps its dict.
    it = iter(kovrel.dict(a=1))
    gc.collect()
    assert list(it) == ["a"]
    # Every value an iterator returns at the time it returns it.
    d = kovrel.dict(a=1, b=2)
    values = iter(d.values())
    d["a"], d["b"] = 10, 20
    assert sorted(values) == [10, 20]


@pytest.mark.never_crash
def test_iterators_over_keys_of_one_hash_follow_removals_and_returns(p):
    # 5, 5 + M and 5 + 2M hash alike (M = 2**61 - 1): one bucket of three
    # pairs beside buckets of one. After the iterator returned some of it,
    # the bucket loses members (down to one, held in its index entry, or
    # none); the rest comes once, members returned already never again.
    m = 2**61 - 1
    bucket = [5, 5 + m, 5 + 2 * m]
    for returned in range(1, 4):
        for removed in ([0], [1], [2], [0, 1], [0, 2], [1, 2], [0, 1, 2]):
            d = kovrel.dict((k, k) for k in [1, 9] + bucket)
            it = iter(d)
            walked = [next(it) for _ in range(1 + returned)]
            assert walked[0] == 1 and set(walked[1:]) <= set(bucket)
            for i in removed:
                if i < returned:
                    del d[walked[1 + i]]
            rest = list(it)
            assert rest == [k for k in bucket if k not in walked and k in d] + [9], (returned, removed)
    # The ints an iteration gives are the caller's: those still held keep
    # their values while the iteration goes on.
    d = kovrel.dict((k, -k) for k in bucket + [2**40 + i for i in range(50)])
    held = list(d)
    pairs = list(d.items())
    assert held == [k for k, _ in pairs] and all(v == -k for k, v in pairs)
    assert sorted(held) == sorted(bucket + [2**40 + i for i in range(50)])


@memo(singleton=True)
class Holder:
    def __init__(self):
        self.pairs = kovrel.dict(a=1, b=2, c=3)


@pytest.mark.never_crash
def test_read_only_prefix_refuses_every_change(workspace):
    kovrel.open("ro")
    Holder()
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("ro", "r")
    d = Holder().pairs
    refused = (RuntimeError, "Cannot modify read-only prefix: ro")
    for call in (lambda: d.__setitem__("x", 1), lambda: d.__setitem__("a", 5), lambda: d.__delitem__("a"),
                 lambda: d.__delitem__("zz"), lambda: d.pop("a"), lambda: d.pop("zz", None), d.popitem, d.clear,
                 lambda: d.update(x=1), lambda: d.update(), lambda: d.setdefault("x", 1), d.copy,
                 lambda: d.fromkeys("x"), kovrel.dict, lambda: kovrel.dict(a=1)):
        assert raised(call) == refused
    # Reads still work, and a setdefault of a held key only reads.
    assert d == {"a": 1, "b": 2, "c": 3} and len(d) == 3 and d["b"] == 2 and "c" in d and d.get("z") is None
    assert d.setdefault("a", 9) == 1 and sorted(d) == ["a", "b", "c"] and len(d.items()) == 3


@pytest.mark.never_crash
def test_pop_and_clear_are_written_by_the_close_without_a_commit(workspace, second):
    kovrel.open("w")
    Holder()
    kovrel.commit()
    d = Holder().pairs
    assert d.pop("a") == 1
    kovrel.close()
    read = second.run("""
        import kovrel
        from test_dict import Holder
        kovrel.open("w", "r")
        print(sorted(Holder().pairs.items()))
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "[('b', 2), ('c', 3)]"
    kovrel._init(str(workspace))
    kovrel.open("w")
    Holder().pairs.clear()
    del d
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("w", "r")
    assert Holder().pairs == {}


@pytest.mark.never_crash
def test_closed_prefix_and_types_called_directly(workspace):
    kovrel.open("p")
    d = kovrel.dict(a=1, b=2)
    it, keys = iter(d), d.keys()
    next(it)
    other = kovrel.dict()
    kovrel.close()
    gone = (RuntimeError, "Object instance inaccessible")
    calls = [lambda: len(d), lambda: d["a"], lambda: "a" in d, lambda: d.__setitem__("a", 1),
             lambda: d.__delitem__("a"), lambda: d.get("a"), lambda: d.pop("a"), d.popitem, d.clear, d.copy,
             lambda: d.setdefault("a"), lambda: d.update(x=1), lambda: d == {}, lambda: d == other,
             lambda: repr(d), lambda: iter(d), lambda: next(it), lambda: len(keys), lambda: iter(keys),
             lambda: "a" in keys, d.keys, lambda: bool(d)]
    for call in calls:
        assert raised(call) == gone
    del d, it, other, keys

    kovrel._init(str(workspace))
    kovrel.open("p")
    bare = kovrel.types.Dict()
    for call in (lambda: len(bare), lambda: bare["a"], lambda: bare.__setitem__("a", 1), lambda: bare == {},
                 lambda: repr(bare), lambda: iter(bare), bare.copy, bare.keys, lambda: bare.update(a=1)):
        assert raised(call) == gone
    made = kovrel.dict(a=1)
    assert raised(lambda: made == bare) == gone
    assert raised(lambda: made.update(bare)) == gone
    with pytest.raises(RuntimeError):
        made["b"] = bare
    assert made == {"a": 1}
    bare_iterator = kovrel.types.__dict__["kovrel.DictIterator"]()
    assert raised(lambda: next(bare_iterator)) == (
        RuntimeError, "Instance of type: kvl::object_model::DictIterator is no longer accessible")
    view_type = type(made.keys())
    bare_view = view_type()
    for call in (lambda: len(bare_view), lambda: iter(bare_view), lambda: "a" in bare_view):
        assert raised(call) == gone
    del bare, bare_iterator, bare_view
    for final in (kovrel.types.Dict, view_type):
        with pytest.raises(TypeError):
            class Sub(final):  # noqa: F841  (final types)
                pass


@pytest.mark.never_crash
def test_bad_input_leaves_the_dict_and_reference_counts_as_they_were(workspace, second):
    import memo_models as m

    kovrel.open("p")
    holder = m.Root()
    holder.pairs = kovrel.dict({"kept": 1, 2: "two"})
    kovrel.commit()
    d = holder.pairs
    key, value = "k" * 50, "v" * 50
    before = sys.getrefcount(key), sys.getrefcount(value)

    def fails_midway():
        yield key, value
        raise KeyboardInterrupt

    calls = [lambda: d.__setitem__([key], value), lambda: d.__setitem__((key, [1]), value),
             lambda: d.__setitem__(float("nan"), value), lambda: d.__setitem__(key, object()),
             lambda: d.__setitem__(key, [value, object()]), lambda: d.__setitem__(key, {value: object()}),
             lambda: d.__setitem__((key, object()), value), lambda: d.__getitem__([key]), lambda: d.get({key}),
             lambda: d.pop([key]), lambda: d.setdefault([key], value), lambda: d.update([(key, object())]),
             lambda: d.__delitem__(key), lambda: kovrel.dict({key: object()}),
             lambda: kovrel.dict(fails_midway()), lambda: d.fromkeys([key, [1]], value)]
    for call in calls:
        try:
            call()
        except KeyboardInterrupt:
            pass
        except Exception:  # noqa: BLE001  (each must fail: checked below)
            pass
        else:
            pytest.fail("accepted bad input")
    gc.collect()
    assert (sys.getrefcount(key), sys.getrefcount(value)) == before
    assert d == {"kept": 1, 2: "two"}
    # None of that changed what a commit writes.
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("p", "r")
        print(sorted(m.Root().pairs.items(), key=repr))
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "[('kept', 1), (2, 'two')]"


@pytest.mark.never_crash
def test_dicts_stored_as_members_read_back_as_dicts(workspace, second):
    import memo_models as m

    kovrel.open("shared")
    root = m.Root("dicts")
    point = m.Point(1, 2)
    root.plain = {"n": 1, "nested": {"list": [1, 2], "inner": {"x": None}}, "point": point}
    root.made = kovrel.dict(point=point, numbers=kovrel.list([1, 2]))
    assert type(root.plain) is kovrel.types.Dict and type(root.plain["nested"]) is kovrel.types.Dict
    assert root.plain is root.plain and root.plain["point"] is point and root.made["point"] is point
    root.made["plain"] = root.plain
    assert root.made["plain"] is root.plain
    kovrel.commit()
    read = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared", "r")
        root = m.Root()
        plain, made = root.plain, root.made
        nested = plain["nested"]
        print(type(plain).__name__, type(nested).__name__, nested == {"list": [1, 2], "inner": {"x": None}},
              plain["point"].y, made["plain"] is plain, made["point"] is plain["point"], sorted(made.keys()),
              made["numbers"])
        del plain, nested, made, root
        kovrel.close()
    """)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "Dict Dict True 2 True True ['numbers', 'plain', 'point'] [1, 2]"
    # The second process changes the stored dict; this one sees it after
    # reopening.
    kovrel.close()
    write = second.run("""
        import kovrel
        import memo_models as m
        kovrel.open("shared")
        root = m.Root()
        del root.plain["n"]
        root.plain["nested"]["inner"]["x"] = "changed"
        root.made.pop("numbers")
        kovrel.commit()
    """)
    assert write.returncode == 0, write.stderr
    kovrel._init(str(workspace))
    kovrel.open("shared", "r")
    root = m.Root()
    assert "n" not in root.plain and root.plain["nested"]["inner"] == {"x": "changed"}
    assert sorted(root.made) == ["plain", "point"] and root.made["plain"]["point"].x == 1


def begun(name):
    """A section begun by kovrel.<name>(), or a skip while sections are not
    built."""
    try:
        return getattr(kovrel, name)()
    except RuntimeError as e:
        if str(e) == f"{name} is not built yet":
            pytest.skip("sections land with their own work")
        raise


@pytest.mark.never_crash
def test_read_only_section_refuses_changes_and_a_cancelled_section_undoes_them(p):
    d = kovrel.dict(a=1, b=2)
    kovrel.commit()
    section = begun("begin_read_only")
    try:
        refused = (RuntimeError, "kovrel read_only context forbids mutation")
        for call in (lambda: d.__setitem__("x", 1), lambda: d.__delitem__("a"), lambda: d.pop("a"), d.popitem,
                     d.clear, lambda: d.update(x=1), lambda: d.setdefault("x", 1), d.copy, lambda: d.fromkeys("x"),
                     lambda: kovrel.dict(a=1)):
            assert raised(call) == refused
        assert d == {"a": 1, "b": 2} and "a" in d and d.get("b") == 2 and sorted(d) == ["a", "b"]
    finally:
        section.close()
    atomic = begun("begin_atomic")
    d["c"] = 3
    d.pop("a")
    del d["b"]
    atomic.cancel()
    assert d == {"a": 1, "b": 2}


def test_a_reader_sees_a_writers_changes_after_each_commit(workspace, second):
    import memo_models as m

    writer = second.start("""
        import memo_models as m
        kovrel._init('.')
        kovrel.open('p', 'rw', autocommit=False)
        root = m.Root()
        root.pairs = kovrel.dict({i: i for i in range(0, 40, 2)})
        kovrel.commit()
        print(kovrel.get_state_num('p', True), flush=True)
        for line in sys.stdin:
            n = int(line)
            root.pairs[n] = "added"
            root.pairs.pop(n - 1, None)
            kovrel.commit()
            print(kovrel.get_state_num('p', True), flush=True)
        del root
        kovrel.close()
    """)
    try:
        state = int(writer.stdout.readline())
        kovrel.open("p", "r")
        assert kovrel.wait("p", state, 10000) is True
        d = m.Root().pairs
        expected = {i: i for i in range(0, 40, 2)}
        it = iter(d)
        assert [next(it) for _ in range(3)] == [0, 2, 4]
        for n in (11, 21, 101):
            writer.stdin.write(f"{n}\n")
            writer.stdin.flush()
            state = int(writer.stdout.readline())
            assert kovrel.wait("p", state, 10000) is True
            expected[n] = "added"
            expected.pop(n - 1, None)
            # The same objects read the committed change: the prefix refreshes
            # before each read, and the iterator goes on from its place.
            assert d == expected and len(d) == len(expected) and d.get(n) == "added" and (n - 1) not in d
        assert list(it) == sorted(k for k in expected if k > 4)
    finally:
        writer.stdin.close()
        assert writer.wait(30) == 0, writer.stderr.read()
