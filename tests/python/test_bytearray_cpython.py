# CPython's own bytes tests (test.test_bytes.BaseBytesTest) run against the
# persistent ByteArray, built through kovrel.bytearray (of the bytes that
# bytes() makes of the test's arguments) in a prefix of a workspace of each
# test's own. Their assertions compare a ByteArray by its bytes: a ByteArray
# equals only a ByteArray, so a comparison with bytes reads its content
# first. A test is skipped only where it exercises this system's own
# behaviour (listed at the top of test_bytearray.py and in each reason),
# stores a value the store cannot hold, builds or subclasses the type
# directly, or checks interpreter internals; each skip says which.
import unittest

import kovrel
from helpers import OwnWorkspaceCase, skip_suite_tests
from test import test_bytes


def make(*args, **kwargs):
    return kovrel.bytearray(bytes(*args, **kwargs))


def plain(value):
    """The value with every ByteArray in it read as bytes."""
    if type(value) is kovrel.types.ByteArray:
        return bytes(value)
    if type(value) in (list, tuple):
        return type(value)(plain(x) for x in value)
    return value


NO_SLICES = "a ByteArray answers no slices (the interpreter's TypeError for a non-integer index)"
NO_OPERATORS = "a ByteArray has no +, * or % operators"
NO_PICKLE = "a ByteArray cannot be pickled or copied by pickle (a persistent object is no value to copy)"
NOT_BYTES_LIKE = "a ByteArray is no bytes-like object (no buffer), so bytes methods take none as an argument"
NOT_FORWARDED = "hex and rsplit are not among the forwarded methods of bytes"
TYPE2TEST = "uses type2test as the type itself (its class methods, isinstance, subclassing, its name in a " \
            "fresh interpreter); the tests build through kovrel.bytearray"

SKIPS = {
    "test_basics": TYPE2TEST,
    "test_check_encoding_errors": TYPE2TEST,
    "test_fromhex": TYPE2TEST,
    "test_hex": TYPE2TEST,
    "test_maketrans": TYPE2TEST,
    "test_translate": TYPE2TEST,
    "test_free_after_iterating": TYPE2TEST,
    "test_compare": "a ByteArray has no ordering comparisons",
    "test_concat": NO_OPERATORS,
    "test_repeat": NO_OPERATORS,
    "test_repeat_1char": NO_OPERATORS,
    "test_mod": NO_OPERATORS,
    "test_imod": NO_OPERATORS,
    "test_rmod": NO_OPERATORS,
    "test_contains": "a ByteArray has no __contains__ method: `in` walks its bytes, so an int outside 0..255 "
                     "is simply absent (no ValueError)",
    "test_copy": NO_PICKLE,
    "test_pickling": NO_PICKLE,
    "test_iterator_pickling": NO_PICKLE,
    "test_count": "count takes one argument (no start and end)",
    "test_getslice": NO_SLICES,
    "test_extended_getslice": NO_SLICES,
    "test_ord": NO_SLICES,
    "test_join": NOT_BYTES_LIKE,
    "test_none_arguments": NOT_BYTES_LIKE,
    "test_hex_separator_basics": NOT_FORWARDED,
    "test_hex_separator_five_bytes": NOT_FORWARDED,
    "test_hex_separator_six_bytes": NOT_FORWARDED,
    "test_rsplit_unicodewhitespace": NOT_FORWARDED,
    "test_split_int_error": NOT_FORWARDED,
    "test_split_string_error": NOT_FORWARDED,
}


class ByteArrayBaseBytesTest(OwnWorkspaceCase, test_bytes.BaseBytesTest, unittest.TestCase):
    type2test = staticmethod(make)


    def assertEqual(self, first, second, msg=None):
        super().assertEqual(plain(first), plain(second), msg)

    def assertNotEqual(self, first, second, msg=None):
        super().assertNotEqual(plain(first), plain(second), msg)


skip_suite_tests(ByteArrayBaseBytesTest, test_bytes.BaseBytesTest, SKIPS)
