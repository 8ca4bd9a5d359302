# The interpreter's own mapping tests (test.mapping_tests.TestHashMappingProtocol,
# which brings TestMappingProtocol and BasicTestMappingProtocol) run against
# kovrel dicts, built through kovrel.dict in a prefix of a workspace of each
# test's own.
#
# A test is skipped only when it exercises one of the store's differences
# from the built-in dict, stores a value the store cannot hold, constructs
# or subclasses the type directly, or checks interpreter internals; each
# skip names its reason. A missing `test` package fails the run.

import pytest

import kovrel
from helpers import OwnWorkspaceCase, skip_suite_tests
from test import mapping_tests

# Deep nesting and a dict holding itself are among what the suite tries:
# also under the sanitizers.
pytestmark = pytest.mark.never_crash

# The store's differences that the skips below name.
LIVE_ITERATION = ("iteration survives changes: an iterator follows keys added while it runs "
                  "instead of raising RuntimeError")
DEEP_REPR = "repr of Dicts nested in Dicts runs on a work list: no RecursionError at any depth"
UNSTORABLE = "stores instances of arbitrary classes (BadEq, BadHash, BadCmp, BadRepr), which the store cannot hold"
SUBCLASSES = "subclasses the type or calls fromkeys on type2test (kovrel.dict is a function; the type is final)"

SKIPS = {
    "test_mutatingiteration": LIVE_ITERATION,
    "test_repr_deep": DEEP_REPR,
    "test_repr": UNSTORABLE + " (the rest of it, {1: {...}} included, runs in test_dict.py)",
    "test_getitem": UNSTORABLE,
    "test_pop": UNSTORABLE,
    "test_setdefault": UNSTORABLE,
    "test_eq": UNSTORABLE,
    "test_fromkeys": SUBCLASSES,
}


def _make(*args, **kwargs):
    return kovrel.dict(*args, **kwargs)


class TestKovrelDictAsMapping(OwnWorkspaceCase, mapping_tests.TestHashMappingProtocol):
    type2test = staticmethod(_make)

    # What the skipped hash tests run first, before their unstorable
    # classes: the plain mapping tests they extend.
    test_getitem_of_storable_keys = mapping_tests.TestMappingProtocol.test_getitem
    test_pop_of_storable_keys = mapping_tests.TestMappingProtocol.test_pop
    test_setdefault_of_storable_keys = mapping_tests.TestMappingProtocol.test_setdefault


skip_suite_tests(TestKovrelDictAsMapping, mapping_tests.TestHashMappingProtocol, SKIPS)
