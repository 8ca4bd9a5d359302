# The README's code runs as written. A ```python block whose first line
# names a file (`# notes.py: ...`) is that file: every such block is written
# into a fresh directory first, as a reader would save them. The other blocks
# are programs: each runs in order in a fresh interpreter with that directory
# as its working directory (the workspace and prefix files land there) and
# must exit 0.
import os
import pathlib
import re
import subprocess
import sys

import kovrel

from helpers import module_dir

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
FILE_LINE = re.compile(r"# ([\w.]+\.py): ")


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.DOTALL | re.MULTILINE)


def split_blocks(blocks):
    """(files by name, programs in order)."""
    files, programs = {}, []
    for block in blocks:
        named = FILE_LINE.match(block)
        if named:
            assert named.group(1) not in files, named.group(1)
            files[named.group(1)] = block
        else:
            programs.append(block)
    return files, programs


def test_every_python_block_of_the_readme_runs(tmp_path):
    files, programs = split_blocks(python_blocks(README.read_text()))
    assert programs, "the README shows no program"
    for name, source in files.items():
        (tmp_path / name).write_text(source)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir(kovrel), env.get("PYTHONPATH")]))
    for number, source in enumerate(programs, 1):
        done = subprocess.run([sys.executable, "-c", source], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, f"program {number} of README.md:\n{source}\n{done.stdout}\n{done.stderr}"


def test_blocks_are_found_and_sorted_into_files_and_programs():
    text = "\n".join([
        "```python", "# a.py: a module", "x = 1", "```",
        "```", "make build", "```",
        "```python", "import a", "assert a.x == 1", "```",
        "```python", "# just a comment", "pass", "```",
    ])
    files, programs = split_blocks(python_blocks(text))
    assert files == {"a.py": "# a.py: a module\nx = 1\n"}
    assert programs == ["import a\nassert a.x == 1\n", "# just a comment\npass\n"]
