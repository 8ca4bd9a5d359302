# Data masking of protected fields and the field-access functions: binding
# a masking state (modes, open prefixes only, conflicts), reads that give the
# placeholder or PermissionError, __dict__ without refused fields, writes by
# mode, set_field_access / get_field_access with their refusals,
# reset_protect_fields and rename_field.
import contextvars

import pytest

import kovrel
from helpers import memo, raised


@memo(protect_fields=True)
class Secret:
    def __init__(self, a, b):
        self.a = a
        self.b = b


@memo(protect_fields=True)
class Derived(Secret):
    pass


@memo(protect_fields=True, singleton=True)
class Vault:
    def __init__(self):
        self.a = "kept"
        self.b = "also"


@memo
class Plain:
    def __init__(self, a):
        self.a = a


ALL = ["CREATE", "READ", "UPDATE", "DELETE"]


@pytest.fixture
def account(workspace):
    kovrel.open("p")
    return contextvars.ContextVar("account")


def test_binding_refuses_bad_input_and_binds_nothing(account):
    kovrel.open("q")
    kovrel.open("p")
    other = contextvars.ContextVar("other")
    for kwargs, want in [
        ({"mode": "debug"}, (ValueError, "mode must be either 'DEBUG' or 'RELEASE'")),
        ({"mode": 5}, (TypeError, "mode must be either 'DEBUG' or 'RELEASE'")),
        ({"prefix": []}, (ValueError, "prefix must include at least one prefix")),
        # One open and one closed prefix: neither is bound.
        ({"prefix": ["p", "closed"]}, (ValueError, "data masking prefix must be open")),
    ]:
        assert raised(lambda: kovrel._init_data_masking(account, **kwargs)) == want
    assert raised(lambda: kovrel._init_data_masking(1)) == (TypeError, "context_var must be a contextvars.ContextVar")
    # p was left unbound: another variable binds there now.
    assert kovrel._init_data_masking(other, prefix=["p", "q"], missing_value_placeholder="***") is None
    assert kovrel._init_data_masking(other, prefix="p", missing_value_placeholder="***") is None
    for kwargs in [{}, {"missing_value_placeholder": "###"}, {"missing_value_placeholder": "***", "mode": "DEBUG"}]:
        assert raised(lambda: kovrel._init_data_masking(other, prefix="p", **kwargs)) == (
            RuntimeError, "data masking binding for fixture cannot be changed")


def test_workspace_binding_is_kept(account):
    assert kovrel._init_data_masking(account) is None
    assert kovrel._init_data_masking(account, None, None, None) is None
    assert raised(lambda: kovrel._init_data_masking(contextvars.ContextVar("x"))) == (
        RuntimeError, "data masking binding for workspace cannot be changed")


def test_masking_refuses_every_access_while_not_configured(account, workspace):
    refused = (RuntimeError, "data masking is not initialized for protected fields")
    kovrel._init_data_masking(account, prefix="p")
    kovrel.set_field_access(Vault, 1, ALL, "a", "b")
    account.set(1)
    Vault()
    kovrel.commit()
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open("p")
    v = Vault()
    for call in (lambda: v.a, lambda: setattr(v, "a", 3), lambda: delattr(v, "b"), lambda: v.__dict__):
        assert raised(call) == refused
    # A class without protected fields is not concerned.
    assert Plain(1).a == 1


@pytest.mark.parametrize("placeholder", [None, "***"])
def test_reads_writes_and_dict_follow_the_accounts_modes(account, placeholder):
    kovrel._init_data_masking(account, prefix="p", missing_value_placeholder=placeholder)
    kovrel.set_field_access(Secret, 1, ALL, "a", "b")
    kovrel.set_field_access(Secret, 2, ["READ"], "a")
    account.set(1)
    s = Secret("alpha", "beta")
    kovrel.commit()
    account.set(2)
    assert s.a == "alpha"
    if placeholder is None:
        assert raised(lambda: s.b) == (PermissionError, "data masking denies read access to protected field")
    else:
        assert s.b == placeholder
    assert "a" in s.__dict__ and "b" not in s.__dict__
    kind, text = raised(lambda: setattr(s, "a", "changed"))
    assert kind is PermissionError and "update" in text
    account.set(1)
    assert (s.a, s.b) == ("alpha", "beta")
    s.a = "changed"
    assert s.a == "changed"
    for value, want in [(None, "data masking account context is not set"),
                        ("1", "data masking account context must be an int"),
                        (-5, "invalid data masking account id")]:
        account.set(value) if value is not None else None
        context = contextvars.Context() if value is None else contextvars.copy_context()
        kind, text = raised(lambda: context.run(getattr, s, "a"))
        assert text == want and kind in (RuntimeError, TypeError)


def test_field_access_functions_and_their_refusals(account):
    assert kovrel.set_field_access(Secret, (1, 2), ["READ", "UPDATE"], "a") is None
    for who in (1, 2):
        assert dict(kovrel.get_field_access(Secret, who))["a"] == ("READ", "UPDATE")
    assert kovrel.set_field_access(Secret, [10], ("READ", "DELETE"), "a", "b") is None
    assert kovrel.get_field_access(Secret, 10) == [("a", ("READ", "DELETE")), ("b", ("READ", "DELETE"))]
    requires = "set_field_access requires type, account_id, mode, and at least one field name"
    for args, text in [
        ((Secret, 1, ["READ"]), requires),
        ((1, 1, ["READ"], "a"), "First argument must be a type"),
        ((int, 1, ["READ"], "a"), "First argument must be a kovrel memo type"),
        ((Secret, -1, ["READ"], "a"), "Invalid account ID"),
        ((Secret, 2**64, ["READ"], "a"), "Invalid account ID"),
        ((Secret, [1, 2**64], ["READ"], "a"), "Invalid account ID"),
        ((Secret, 1.5, ["READ"], "a"), "account_id must be an int or a sequence of ints"),
        ((Secret, [1, "2"], ["READ"], "a"), "account_id sequence must contain only ints"),
        ((Secret, 1, 5, "a"), "mode must be a sequence of field access enum values"),
        ((Secret, 1, [5], "a"), "Field access mode must contain enum values"),
        ((Secret, 1, ["WRITE"], "a"), "Invalid field access mode: WRITE"),
        ((Secret, 1, ["READ"], "a", 5), "Field names must be strings"),
        ((Plain, 1, ["READ"], "a"), "Class test_masking.Plain does not have protected fields enabled"),
    ]:
        assert raised(lambda: kovrel.set_field_access(*args)) == (RuntimeError, text), args
    # Nothing of a refused call was set (b is listed without modes).
    assert kovrel.get_field_access(Secret, 1) == [("a", ("READ", "UPDATE")), ("b", ())]
    assert raised(lambda: kovrel.get_field_access(Plain, 1)) == (
        RuntimeError, "Class test_masking.Plain does not have protected fields enabled")
    assert raised(lambda: kovrel.get_field_access(1, 1)) == (RuntimeError, "First argument must be a type")


def test_reset_protect_fields_and_rename_field(account):
    assert raised(lambda: kovrel.reset_protect_fields(Secret)) == (
        RuntimeError, "Type is still decorated with protect_fields=True; remove it or set protect_fields=False first")
    assert raised(lambda: kovrel.reset_protect_fields(Derived)) == (
        RuntimeError, "Cannot disable protected fields on class test_masking.Derived because it inherits from a "
                      "protect_fields base class")
    # The flag stays: access can still be set.
    assert kovrel.set_field_access(Secret, 1, ["READ"], "a") is None
    assert kovrel.reset_protect_fields(Plain) is None

    p = Plain(5)
    kovrel.commit()
    assert kovrel.rename_field(Plain, "a", "renamed") is None
    assert raised(lambda: kovrel.rename_field(1, "a", "b")) == (TypeError, "First argument must be a type")

    @memo
    class NeverStored:
        pass

    kind, text = raised(lambda: kovrel.rename_field(NeverStored, "a", "b"))
    assert kind is RuntimeError and text.startswith("Class not found: ")
    assert p is not None
