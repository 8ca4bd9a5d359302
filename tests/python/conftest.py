# The tests import the module from the plain build tree (build/, or the
# directory named by KVL_BUILD_DIR) unless it is installed (`pip install .`).
#
# Fixtures for every test of the module:
#   workspace   a workspace of its own in a temporary directory (_init there),
#               closed at teardown; the test fails if anything is left open
#               that a second process could not take over.
#   no_workspace  no workspace at the start, and none left behind.
#   second      runs Python scripts in a second interpreter on the same root
#               (helpers.SecondInterpreter).
# Tests marked never_crash also run against the sanitizer build
# (make test-python-san).
import importlib.util
import os
import pathlib
import sys

import pytest

if importlib.util.find_spec("kovrel") is None or os.environ.get("KVL_BUILD_DIR"):
    root = pathlib.Path(__file__).resolve().parents[2]
    build = pathlib.Path(os.environ.get("KVL_BUILD_DIR", root / "build"))
    sys.path.insert(0, str(build))

import kovrel  # noqa: E402

from helpers import SecondInterpreter, module_dir  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "never_crash: also run against the sanitizer build")


def _is_initialized():
    try:
        kovrel.clear_cache()
    except RuntimeError as e:
        assert str(e) == "kovrel not initialized"
        return False
    return True


@pytest.fixture
def no_workspace():
    kovrel.close()
    yield
    kovrel.close()
    assert not _is_initialized()


@pytest.fixture
def workspace(tmp_path):
    kovrel.close()
    root = tmp_path / "root"
    root.mkdir()
    kovrel._init(str(root))
    yield root
    kovrel.close()
    assert not _is_initialized()


@pytest.fixture
def second(tmp_path):
    return SecondInterpreter(tmp_path / "root", module_dir(kovrel))


@pytest.fixture
def p(workspace):
    """The workspace with prefix "p" open."""
    kovrel.open("p")
    return "p"
