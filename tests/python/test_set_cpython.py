# The interpreter's own set tests (test.test_set.TestSet, which brings
# TestJointOps) run against kovrel sets, built through kovrel.set in a
# prefix of a workspace of each test's own.
#
# A test is skipped only when it exercises one of the store's differences
# from the built-in set, stores a value the store cannot hold, constructs
# or subclasses the type directly, or checks interpreter internals; each
# skip names its reason. A missing `test` package fails the run.
import tempfile

import pytest

import kovrel
from helpers import OwnWorkspaceCase, skip_suite_tests
from test import test_set  # noqa: F401  (no test package: the run fails)

pytestmark = pytest.mark.never_crash

# The store's differences that the skips below name.
NO_UPDATE_METHODS = "no difference_update, intersection_update or symmetric_difference_update: the in-place operators"
UPDATE_RETURNS_SELF = "update() returns the set itself"
MISS_TEXT = "remove of a missing member raises KeyError 'Element not found', not the key"
SET_KEYS = "a set given as a key is not looked up as a frozenset (a Set has no hash)"
UNHASHABLE_ARGUMENT = "difference reads a non-set argument once, into a list when its items cannot be hashed"
NO_PICKLE = "a Set is a stored object and cannot be pickled"
NO_WEAKREF = "Set objects take no Python weak references (the store has its own, kovrel.weak_proxy)"
UNSTORABLE = "stores an instance of an arbitrary class, which the store cannot hold"
FROZENSET = "stores a frozenset, which the store cannot hold"
DIRECT = "constructs or subclasses the type directly"

SKIPS = {
    "test_badcmp": UNSTORABLE,
    "test_cyclical_repr": UNSTORABLE,
    "test_deepcopy": UNSTORABLE,
    "test_do_not_rehash_dict_keys": UNSTORABLE,
    "test_subclass_with_custom_hash": UNSTORABLE,
    "test_contains": FROZENSET,
    "test_discard": FROZENSET,
    "test_setOfFrozensets": FROZENSET,
    "test_remove": FROZENSET + "; " + MISS_TEXT,
    "test_remove_keyerror_unpacking": MISS_TEXT,
    "test_remove_keyerror_set": SET_KEYS + "; " + MISS_TEXT,
    "test_difference": UNHASHABLE_ARGUMENT,
    "test_difference_update": NO_UPDATE_METHODS,
    "test_intersection_update": NO_UPDATE_METHODS,
    "test_symmetric_difference_update": NO_UPDATE_METHODS,
    "test_update": UPDATE_RETURNS_SELF,
    "test_pickling": NO_PICKLE,
    "test_iterator_pickling": NO_PICKLE,
    "test_weakref": NO_WEAKREF,
    "test_init": DIRECT + " (Set.__init__ fills nothing)",
    "test_free_after_iterating": DIRECT,
}


def _make(*args):
    return kovrel.set(*args)


class TestKovrelSetAsSet(OwnWorkspaceCase, test_set.TestSet):
    thetype = staticmethod(_make)
    basetype = kovrel.types.Set

    def setUp(self):
        # The suite's setUp makes sets: the workspace comes first (the
        # mixin's own setUp runs the suite's before it opens one).
        self._kovrel_root = tempfile.mkdtemp()
        kovrel.close()
        kovrel._init(self._kovrel_root)
        kovrel.open("p", "rw")
        test_set.TestSet.setUp(self)


skip_suite_tests(TestKovrelSetAsSet, test_set.TestSet, SKIPS)
