# The tests import the module from the plain build tree (build/, or the
# directory named by KVL_BUILD_DIR) unless it is installed (`pip install .`).
import importlib.util
import os
import pathlib
import sys

if importlib.util.find_spec("kovrel") is None:
    root = pathlib.Path(__file__).resolve().parents[2]
    build = pathlib.Path(os.environ.get("KVL_BUILD_DIR", root / "build"))
    sys.path.insert(0, str(build))
