# Start-up of the module and its function table: the 38 types of
# kovrel.types, the three errors, the 89 functions with their calling
# conventions, the entry pattern's error translation and its locks.
import subprocess
import sys
import threading

import pytest

import kovrel

TYPE_NAMES = [
    "kovrel.ObjectId", "List", "kovrel.ListIterator", "Index", "Set", "kovrel.SetObjectIterator", "WeakSet",
    "kovrel.WeakSetObjectIterator", "Tuple", "kovrel.TupleIterator", "Dict", "kovrel.DictIterator", "kovrel.Tags",
    "kovrel.EmbeddedObject", "kovrel.EmbeddedTuple", "kovrel.EmbeddedSet", "kovrel.EmbeddedSetIterator",
    "kovrel.EmbeddedDict", "kovrel.EmbeddedDictIterator", "Snapshot", "ObjectIterable", "ObjectIterator",
    "JoinIterable", "JoinIterator", "ByteArray", "kovrel.Enum", "kovrel.EnumValue", "kovrel.EnumValueRepr",
    "kovrel.ClassFields", "kovrel.FieldDef", "kovrel.Class", "TagSet", "kovrel.AtomicContext", "kovrel.Tag",
    "kovrel.CompositeTag", "kovrel.LockedContext", "kovrel.ReadOnlyContext", "WeakProxy",
]
NOT_CALLABLE = ["kovrel.Class", "kovrel.EmbeddedObject", "kovrel.EmbeddedTuple", "kovrel.EmbeddedSet",
                "kovrel.EmbeddedSetIterator", "kovrel.EmbeddedDict", "kovrel.EmbeddedDictIterator"]

# name: calling convention (n none, p positional, pk positional and keyword,
# f fast positional, fk fast positional and keyword), in table order.
FUNCTIONS = {
    "_init": "pk", "open": "pk", "close": "p", "drop": "p", "commit": "p", "fetch": "pk", "exists": "pk",
    "_check_interned": "p", "delete": "p", "get_type_info": "p", "uuid": "f", "clear_cache": "n", "list": "f",
    "index": "f", "tuple": "f", "set": "f", "weak_set": "f", "dict": "pk", "bytearray": "f", "tags": "fk",
    "find": "pk", "predicate": "pk", "join": "pk", "refresh": "p", "get_state_num": "pk", "get_prefix_stats": "pk",
    "get_type_stats": "pk", "snapshot": "pk", "get_snapshot_of": "f", "begin_atomic": "f",
    "begin_async_atomic": "f", "_in_async_task": "f", "begin_locked": "f", "begin_read_only": "f",
    "_in_read_only": "f", "describe": "p", "rename_field": "pk", "_init_data_masking": "pk",
    "_init_data_filter": "pk", "set_field_access": "p", "get_field_access": "p", "reset_protect_fields": "p",
    "is_singleton": "p", "getrefcount": "p", "no": "f", "build_flags": "n", "serialize": "f", "deserialize": "f",
    "is_enum_value": "f", "split_by": "pk", "filter": "pk", "set_prefix": "pk", "get_slab_metrics": "n",
    "set_cache_size": "p", "get_cache_stats": "n", "get_lang_cache_stats": "n", "get_storage_stats": "pk",
    "get_attributes": "p", "getattr_as": "f", "get_address": "f", "get_type": "f", "load": "pk", "load_all": "pk",
    "hash": "f", "as_tag": "f", "materialized": "f", "is_memo": "f", "is_enum": "f", "wait": "pk",
    "find_singleton": "pk", "weak_proxy": "f", "expired": "f", "get_config": "n", "assign": "pk", "touch": "f",
    "get_schema": "f", "copy_prefix": "pk", "_wrap_memo_type": "pk", "_get_prefixes": "n",
    "_get_mutable_prefixes": "n", "_get_memo_class": "f", "_get_memo_classes": "pk", "_get_prefix_of": "p",
    "_get_current_prefix": "p", "_make_enum": "pk", "_compare": "pk", "_async_wait": "pk",
    "_select_mod_candidates": "pk", "_split_by_snapshots": "f",
}
BUILT = {"_init", "open", "close", "drop", "commit", "clear_cache", "refresh", "get_state_num", "build_flags", "wait",
         "get_config", "_get_mutable_prefixes", "_get_current_prefix", "_async_wait", "_wrap_memo_type", "set_prefix",
         "materialized", "is_memo", "getattr_as", "find", "predicate",
         "_make_enum", "is_enum", "weak_proxy", "expired"}
BUILT |= {"as_tag", "no", "tags"}
BUILT |= {"list", "tuple", "bytearray"}
BUILT |= {"set", "weak_set"}
BUILT |= {"dict"}
BUILT |= {"index"}
BUILT |= {"fetch", "exists", "delete", "find_singleton", "is_singleton", "hash", "is_enum_value", "uuid", "_check_interned",
          "_get_memo_classes", "_get_prefixes", "_get_prefix_of"}
BUILT |= {"snapshot", "get_snapshot_of", "get_prefix_stats", "get_type_stats", "get_slab_metrics", "set_cache_size",
          "get_cache_stats", "get_lang_cache_stats", "get_storage_stats"}
BUILT |= {"begin_atomic", "begin_async_atomic", "_in_async_task", "begin_locked", "begin_read_only", "_in_read_only",
          "filter", "_init_data_masking", "_init_data_filter", "set_field_access", "get_field_access",
          "reset_protect_fields", "rename_field"}
BUILT |= {"load", "load_all", "describe", "_compare", "get_attributes", "get_schema", "assign", "touch", "getrefcount",
          "get_address", "get_type", "get_type_info", "_get_memo_class", "copy_prefix"}
BUILT |= {"join", "split_by", "_split_by_snapshots", "_select_mod_candidates", "serialize", "deserialize"}


def public_names(module):
    return [n for n in vars(module) if not n.startswith("__")]


def test_types_module_holds_the_38_types():
    types = kovrel.types
    assert sorted(public_names(types)) == sorted(TYPE_NAMES)
    assert types.List.__name__ == "List"
    assert getattr(types, "kovrel.ObjectId").__name__ == "ObjectId"
    for name in TYPE_NAMES:
        cls = getattr(types, name)
        assert isinstance(cls, type)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    docs = {name: getattr(types, name).__doc__ for name in TYPE_NAMES}
    assert docs["List"] == "kovrel indexed collection object"
    assert docs["kovrel.EnumValueRepr"] == "Enum value object"
    assert docs["TagSet"] is None


def test_types_submodule_is_importable_by_name(second):
    # In a fresh interpreter, named before kovrel itself is imported.
    script = """
import sys
import kovrel.types
from kovrel.types import List
import kovrel
assert kovrel.types is sys.modules["kovrel.types"] and List is kovrel.types.List
print(List.__name__)
"""
    result = subprocess.run([sys.executable, "-c", script], env=second.env, capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "List\n", "")


def test_type_creation_from_python(no_workspace):
    instance = kovrel.types.List()
    assert type(instance) is kovrel.types.List
    for name in NOT_CALLABLE:
        with pytest.raises(TypeError):
            getattr(kovrel.types, name)()
    # Still nothing opened.
    with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
        kovrel.clear_cache()


def test_the_three_errors():
    names = ["BadPrefixError", "ClassNotFoundError", "ReferenceError"]
    for name in names:
        error = getattr(kovrel, name)
        assert issubclass(error, Exception)
        assert error.__module__ == "kovrel"
        assert error.__name__ == name
        assert str(error) == f"<class 'kovrel.{name}'>"
    # Three distinct classes; the module's ReferenceError is not the built-in.
    assert len({getattr(kovrel, n) for n in names}) == 3
    assert kovrel.ReferenceError is not ReferenceError


def test_import_makes_no_file_and_no_thread(second):
    result = second.run("""
        import os, threading
        print(len(os.listdir('.')), threading.active_count(), len(os.listdir('/proc/self/task')))
        try:
            kovrel.get_state_num()
        except RuntimeError as e:
            print(e)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["0 1 1", "kovrel not initialized"]


@pytest.mark.parametrize("blocked, expected", [
    # The file-lock package comes with the module: the first open does not
    # wait for its import.
    (False, ["fasteners loaded", "opened"]),
    # Without it the module still imports; the open that needs a lock says why.
    (True, ["fasteners missing", "RuntimeError: Cannot open prefix p: Failed to load fasteners module"]),
])
def test_the_lock_package_is_imported_with_the_module(second, blocked, expected):
    script = f"""
import sys
if {blocked}:
    sys.modules["fasteners"] = None
import kovrel
print("fasteners loaded" if sys.modules.get("fasteners") else "fasteners missing")
try:
    kovrel._init(".")
    kovrel.open("p")
    print("opened")
except RuntimeError as e:
    print(f"RuntimeError: {{e}}")
"""
    result = subprocess.run([sys.executable, "-c", script], cwd=second.root, env=second.env, capture_output=True,
                            text=True, timeout=60)
    assert (result.returncode, result.stdout.splitlines(), result.stderr) == (0, expected, "")


def test_the_89_functions_and_their_conventions(no_workspace):
    names = [n for n in public_names(kovrel) if callable(getattr(kovrel, n)) and not isinstance(getattr(kovrel, n), type)]
    assert sorted(names) == sorted(FUNCTIONS)
    assert len(FUNCTIONS) == 89
    assert BUILT == set(FUNCTIONS)
    for name, convention in FUNCTIONS.items():
        function = getattr(kovrel, name)
        if convention == "n":
            with pytest.raises(TypeError, match="takes no arguments"):
                function(1)
        if convention in ("p", "f", "n"):
            with pytest.raises(TypeError, match="takes no keyword arguments"):
                function(x=1)
    assert kovrel.open.__doc__ == "Open or create a prefix for read or read/write"
    assert kovrel.close.__doc__ is None


def test_not_initialized_leaves_nothing_locked(tmp_path, no_workspace):
    for function in (kovrel.clear_cache, kovrel.get_config, kovrel.refresh, kovrel._get_current_prefix,
                     kovrel.commit, lambda: kovrel.drop("p"), lambda: kovrel.wait("p", 1, 1)):
        with pytest.raises(RuntimeError, match="^kovrel not initialized$"):
            function()
    # The next call, from another thread too, goes through.
    outcome = []

    def other():
        try:
            kovrel.get_state_num()
        except RuntimeError as e:
            outcome.append(str(e))
    thread = threading.Thread(target=other)
    thread.start()
    thread.join(10)
    assert outcome == ["kovrel not initialized"]
    kovrel._init(str(tmp_path))
    kovrel.open("p")
    assert kovrel._get_current_prefix()[0] == "p"


def test_engine_errors_give_their_message_alone(workspace):
    # An engine input error reaches Python as RuntimeError with its message:
    # no exception class, file or line.
    cases = [
        (lambda: kovrel.open("missing", "r"), "Prefix: missing not found"),
        (lambda: kovrel.commit("missing"), "Prefix with name missing not found"),
        (lambda: kovrel.get_state_num("missing"), "Prefix with name missing not found"),
        (lambda: kovrel._get_current_prefix(), "kovrel: no default prefix exists"),
        (lambda: kovrel.get_state_num(), "kovrel: no default prefix exists"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
