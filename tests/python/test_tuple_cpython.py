# CPython's own sequence tests (test.seq_tests.CommonTest) run against the
# persistent Tuple, built through kovrel.tuple in a prefix of a workspace of
# each test's own. A test is skipped only where it exercises this system's
# own behaviour (listed at the top of test_tuple.py and in each reason),
# stores a value the store cannot hold, builds or subclasses the type
# directly, or checks interpreter internals; each skip says which.

import kovrel
from helpers import OwnWorkspaceCase, skip_suite_tests
from test import seq_tests

NO_SLICES = "a Tuple answers no slices (the interpreter's TypeError for a non-integer index)"
NO_ADD_MUL = "a Tuple has no + and no * (nor += and *=)"
UNSTORABLE = "stores instances of arbitrary classes (ALWAYS_EQ, comparers), which the store cannot hold"
SUBCLASSES = "subclasses the type (type2test is kovrel.tuple, and the type is final)"

SKIPS = {
    "test_addmul": NO_ADD_MUL,
    "test_iadd": NO_ADD_MUL,
    "test_imul": NO_ADD_MUL,
    "test_repeat": NO_ADD_MUL,
    "test_getslice": NO_SLICES,
    "test_subscript": NO_SLICES,
    "test_getitem": NO_SLICES + "; u[slice(0, 10, 0)] is that TypeError, not ValueError",
    "test_contains": "a Tuple has no __contains__ method: `in` walks its iteration",
    "test_contains_fake": UNSTORABLE,
    "test_contains_order": UNSTORABLE,
    "test_count": UNSTORABLE,
    "test_index": "index of a missing value is RuntimeError 'Item is not in a list ', and index takes one "
                  "argument (no start and stop)",
    "test_pickle": "a Tuple cannot be pickled (a persistent object is no value to copy)",
    "test_free_after_iterating": SUBCLASSES,
    "test_getitemoverwriteiter": SUBCLASSES,
}


class TupleCommonTest(OwnWorkspaceCase, seq_tests.CommonTest):
    type2test = staticmethod(kovrel.tuple)



skip_suite_tests(TupleCommonTest, seq_tests.CommonTest, SKIPS)

