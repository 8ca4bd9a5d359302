# Values that an attribute set refuses, because a later read could not give
# them back: an instance whose __init__ raised, a class, function or module
# that is not found again by its module and qualified name (also inside a
# container), the interpreter's own data descriptors of a memo type, items
# the store cannot hold, a value past the slab or past what a new slab
# holds. Each refusal is checked for its class and text where a field is
# held, where it is new and where __init__ stages it; then, after a commit,
# a second process reads the last commit unchanged and the class without
# the refused names.
import json
import os  # noqa: F401 (named in BY_NAME)
import types

import pytest

import kovrel
import memo_models as m

NOT_FOUND = ": it cannot be found again by its module and qualified name"
LAMBDA = lambda: 0  # noqa: E731


def half_made():
    out = []
    with pytest.raises(ValueError):
        m.HalfMade(out)
    return out[0]


def local_function():
    def inner():
        pass

    return inner


def local_class():
    class Inner:
        pass

    return Inner


# (label, attribute name or None for fresh ones, value maker, error, text).
CASES = [
    ("half-made instance", None, half_made, AttributeError, "Cannot store a memo instance whose __init__ failed"),
    ("half-made in a list", None, lambda: [half_made()], AttributeError,
     "Cannot store a memo instance whose __init__ failed"),
    ("type(None)", None, lambda: type(None), TypeError, "Cannot store class builtins.NoneType" + NOT_FOUND),
    ("type(...)", None, lambda: type(...), TypeError, "Cannot store class builtins.ellipsis" + NOT_FOUND),
    ("function type", None, lambda: types.FunctionType, TypeError, "Cannot store class builtins.function" + NOT_FOUND),
    ("lambda", None, lambda: LAMBDA, TypeError,
     f"Cannot store function {__name__}.<lambda>" + NOT_FOUND),
    ("local function", None, local_function, TypeError,
     f"Cannot store function {__name__}.local_function.<locals>.inner" + NOT_FOUND),
    ("local class", None, local_class, TypeError,
     f"Cannot store class {__name__}.local_class.<locals>.Inner" + NOT_FOUND),
    ("module made at run time", None, lambda: types.ModuleType("made_at_run_time"), TypeError,
     "Cannot store module made_at_run_time" + NOT_FOUND),
    ("type(None) in a list", None, lambda: [1, type(None)], AttributeError,
     "Cannot store class builtins.NoneType" + NOT_FOUND),
    ("lambda in a dict", None, lambda: {"f": LAMBDA}, AttributeError,
     f"Cannot store function {__name__}.<lambda>" + NOT_FOUND),
    ("unsupported item", None, lambda: [1, object()], AttributeError, "Type unsupported by kovrel: object"),
    ("value past the slab", None, lambda: bytes(1 << 26), AttributeError,
     "Requested allocation size 67108868 is larger than the slab size 67006464"),
    ("value past a new slab's room", None, lambda: bytes(67_000_000), AttributeError,
     "Slab is new but cannot allocate 67000004"),
    ("__dict__", "__dict__", dict, AttributeError, "attribute '__dict__' of 'memo_models.Bag' objects is not writable"),
    ("__class__", "__class__", lambda: m.Point, TypeError,
     "__class__ assignment: 'memo_models.Point' object layout differs from 'memo_models.Bag'"),
]


def expect_refusal(error, text, call):
    with pytest.raises(error) as info:
        call()
    assert (type(info.value), str(info.value)) == (error, text)


# What is found again by name is stored, and read back as itself.
BY_NAME = {"fn": "json.dumps", "cls": "json.JSONEncoder", "builtin": "int", "mod": "os.path"}

READ_BACK = """
import json
import os
import kovrel
import memo_models as m
names = json.loads(sys.argv[1])
kovrel.open("p", "r")
root = m.Root()
out = {"by name": {key: getattr(root, key) is eval(text) for key, text in BY_NAME.items()}}
for key in sorted(n for n in root.__dict__ if n.startswith("bag")):
    bag = getattr(root, key)
    # A refused name is no field of the class: no instance reads it as None.
    known = [n for n in names if hasattr(bag, n)]
    out[key] = [m.snapshot(bag), known]
print(json.dumps(out))
"""


@pytest.mark.never_crash
def test_refused_values_leave_the_commit_and_the_class_as_they_were(workspace, second):
    kovrel.open("p")
    root = m.Root()
    committed = {}
    for i, _ in enumerate(CASES):
        bag = m.Bag(i, [("held", f"old {i}")])
        setattr(root, f"bag{i}", bag)
        committed[f"bag{i}"] = {"ident": i, "held": f"old {i}"}
    for key, text in BY_NAME.items():
        setattr(root, key, eval(text))
        assert getattr(root, key) is eval(text)
    kovrel.commit()

    fresh_names = []
    for i, (label, name, make, error, text) in enumerate(CASES):
        bag = getattr(root, f"bag{i}")
        held, fresh, staged = (name, name, name) if name else ("held", f"fresh{i}", f"staged{i}")
        fresh_names += [] if name else [fresh, staged]
        # Over a held value, as a new field, staged by __init__.
        expect_refusal(error, text, lambda: setattr(bag, held, make()))
        expect_refusal(error, text, lambda: setattr(bag, fresh, make()))
        expect_refusal(error, text, lambda: m.Bag(-1, [(staged, make())]))
        assert m.snapshot(bag) == committed[f"bag{i}"], label
        for n in {fresh, staged} - {"__dict__", "__class__"}:
            with pytest.raises(AttributeError):
                getattr(m.Bag(-2), n)
    kovrel.commit()

    script = READ_BACK.replace("sys.argv[1]", repr(json.dumps(fresh_names))).replace("BY_NAME", repr(BY_NAME))
    result = second.run(script)
    assert result.returncode == 0, result.stderr
    expected = {key: [value, []] for key, value in committed.items()}
    expected["by name"] = {key: True for key in BY_NAME}
    assert json.loads(result.stdout) == expected
