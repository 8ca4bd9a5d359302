# The interpreter's own list tests (test.list_tests.CommonTest, which
# brings test.seq_tests.CommonTest) run against kovrel lists, built through
# kovrel.list in a prefix of a workspace of each test's own.
#
# A test is skipped only when it exercises one of the store's differences
# from the built-in list, stores a value the store cannot hold, constructs
# or subclasses the type directly, or checks interpreter internals; each
# skip names its reason. A missing `test` package fails the run.

import pytest

import kovrel
from helpers import OwnWorkspaceCase, skip_suite_tests
from test import list_tests  # noqa: F401  (no test package: the run fails)

# Deep nesting and self-reference are among what the suite tries: also
# under the sanitizers.
pytestmark = pytest.mark.never_crash

# The store's differences that the skips below name.
NO_INSERT_SORT_REVERSE = "List has no insert, sort or reverse"
NO_SLICE_ASSIGNMENT = "slice assignment and deletion are refused"
NO_INPLACE = "+= and *= rebind the name to a new List (no in-place slots)"
RIGHT_REPEAT = "3 * l is refused: repetition takes the List on the left only"
MISS_IS_RUNTIME = "index/remove without a match raise RuntimeError 'Item is not in a list '"
NO_START_STOP = "index takes one argument (no start or stop)"
COMPARE_ERROR = "an exception raised by an item's == reaches the caller as RuntimeError 'Comparison failed'"
IGNORED_ARGS = "clear() and copy() ignore their arguments"
NO_CONTAINS_METHOD = "`in` iterates: List has no __contains__ method"
INDEX_TYPE = "a key of another type raises RuntimeError 'Invalid index type: <type>'"
NO_PICKLE = "a List is a stored object and cannot be pickled"
UNSTORABLE = "stores an instance of an arbitrary class, which the store cannot hold"
DIRECT = "constructs or subclasses the type directly"
DEEP_REPR = "repr of Lists nested in Lists runs on a work list: no RecursionError at any depth"

SKIPS = {
    "test_init": DIRECT + " (List.__init__ builds nothing)",
    "test_free_after_iterating": DIRECT,
    "test_getitemoverwriteiter": DIRECT,
    "test_addmul": RIGHT_REPEAT + "; also " + DIRECT,
    "test_insert": NO_INSERT_SORT_REVERSE,
    "test_sort": NO_INSERT_SORT_REVERSE,
    "test_reverse": NO_INSERT_SORT_REVERSE,
    "test_setslice": NO_SLICE_ASSIGNMENT,
    "test_delslice": NO_SLICE_ASSIGNMENT,
    "test_slice": NO_SLICE_ASSIGNMENT,
    "test_slice_assign_iterator": NO_SLICE_ASSIGNMENT,
    "test_set_subscript": NO_SLICE_ASSIGNMENT,
    "test_extendedslicing": NO_SLICE_ASSIGNMENT,
    "test_iadd": NO_INPLACE,
    "test_imul": NO_INPLACE,
    "test_index": MISS_IS_RUNTIME + "; " + NO_START_STOP + "; " + UNSTORABLE,
    "test_remove": MISS_IS_RUNTIME + "; " + UNSTORABLE,
    "test_count": COMPARE_ERROR + "; " + UNSTORABLE,
    "test_contains_fake": UNSTORABLE,
    "test_contains_order": UNSTORABLE,
    "test_contains": NO_CONTAINS_METHOD,
    "test_clear": IGNORED_ARGS,
    "test_copy": IGNORED_ARGS,
    "test_setitem": INDEX_TYPE + " (for assignment the interpreter's TypeError text)",
    "test_subscript": INDEX_TYPE,
    "test_pickle": NO_PICKLE,
    "test_repr_deep": DEEP_REPR,
}


def _make(*args):
    return kovrel.list(*args)


class TestKovrelListAsList(OwnWorkspaceCase, list_tests.CommonTest):
    type2test = staticmethod(_make)


skip_suite_tests(TestKovrelListAsList, list_tests.CommonTest, SKIPS)
