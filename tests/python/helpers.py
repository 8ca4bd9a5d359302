# Helpers of the module tests: a second interpreter on the same workspace
# root, for what two processes do to one prefix, and the few lines of memo
# class decorator that programs put in front of `_wrap_memo_type`.
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import threading
import unittest


def model_run(default_rounds):
    """The random source and round count of a randomized model test:
    KVL_TEST_SEED, else a random seed (printed, so that a failing run can be
    repeated), and KVL_TEST_ROUNDS, else `default_rounds`."""
    seed = int(os.environ.get("KVL_TEST_SEED", random.randrange(2**32)))
    print("seed", seed)
    return random.Random(seed), int(os.environ.get("KVL_TEST_ROUNDS", default_rounds))


def raised(call):
    """(type, text) of what the call raised, or ('ok', its result): the
    form the tests' tables of cases and texts compare with."""
    try:
        return "ok", call()
    except Exception as e:  # noqa: BLE001  (the table says which)
        return type(e), str(e)


def reopen(workspace, prefix):
    """Closes the workspace (what was not committed goes) and opens
    `prefix` again, as the next process finds it."""
    import kovrel
    kovrel.close()
    kovrel._init(str(workspace))
    kovrel.open(prefix)


def module_dir(module):
    return str(pathlib.Path(module.__file__).resolve().parent)


class SecondInterpreter:
    """Runs scripts in a fresh interpreter whose workspace root (and working
    directory) is `root`, importing the same kovrel build. The environment
    passes on, LD_PRELOAD and the sanitizer options included."""

    def __init__(self, root, path):
        self.root = pathlib.Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.env = dict(os.environ)
        # The tests' own modules (memo_models) import there too.
        here = str(pathlib.Path(__file__).resolve().parent)
        self.env["PYTHONPATH"] = os.pathsep.join(filter(None, [path, here, self.env.get("PYTHONPATH")]))

    def _argv(self, script):
        prelude = "import kovrel, sys, time\n"
        return [sys.executable, "-c", prelude + textwrap.dedent(script)]

    def run(self, script, timeout=60, args=()):
        """Runs the script to its end (`args` its sys.argv[1:]); the
        CompletedProcess (text output)."""
        return subprocess.run(self._argv(script) + list(args), cwd=self.root, env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def start(self, script):
        """Starts the script; it talks through stdin and stdout lines."""
        return subprocess.Popen(self._argv(script), cwd=self.root, env=self.env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, bufsize=1)


def memo(cls=None, **options):
    """The memo class decorator: @memo or @memo(singleton=True, ...)."""
    import kovrel

    def wrap(c):
        return kovrel._wrap_memo_type(c, **options)

    return wrap(cls) if cls is not None else wrap


class OwnWorkspaceCase:
    """Mixin for the interpreter's own unittest suites run against a kovrel
    type: each test runs in a read/write prefix of a workspace of its own."""

    def setUp(self):
        import kovrel

        super().setUp()
        self._kovrel_root = tempfile.mkdtemp()
        kovrel.close()
        kovrel._init(self._kovrel_root)
        kovrel.open("p", "rw")

    def tearDown(self):
        import kovrel

        kovrel.close()
        shutil.rmtree(self._kovrel_root, ignore_errors=True)
        super().tearDown()


def skip_suite_tests(case, base, skips):
    """Marks each named test of the interpreter's suite `base` skipped in
    `case` with its reason; a name the suite no longer has is a stale skip."""
    for name, reason in skips.items():
        assert hasattr(base, name), name
        setattr(case, name, unittest.skip(reason)(getattr(base, name)))


def on_thread(call):
    """Runs the call on a thread of its own; it must end within seconds."""
    done = []
    t = threading.Thread(target=lambda: done.append(call()), daemon=True)
    t.start()
    t.join(20)
    assert not t.is_alive(), "the call waits for a section nobody can end"
    return done[0]
