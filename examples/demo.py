"""A short tour of kovrel as it stands: a workspace in a temporary
directory, a prefix committed there, and a second process that follows it
read-only while the first one holds it open for writing.

    make demo
"""
import os
import subprocess
import sys
import tempfile
import textwrap

import kovrel

FOLLOWER = textwrap.dedent("""
    import sys
    import kovrel
    kovrel._init(sys.argv[1])
    kovrel.open("notes", "r")
    state = int(sys.argv[2])
    print(f"  follower: opened read-only at state {kovrel.get_state_num('notes')}")
    print(f"  follower: state {state} reached: {kovrel.wait('notes', state, 5000)}")
    print(f"  follower: state {state + 1} within 300 ms: {kovrel.wait('notes', state + 1, 300)}")
    kovrel.close()
""")


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        print("workspace at", root, "with", kovrel.get_config())
        kovrel.open("notes", "rw")
        kovrel.commit("notes")
        name, uuid = kovrel._get_current_prefix()
        committed = kovrel.get_state_num("notes", finalized=True)
        print(f"prefix {name!r} (uuid {uuid:#x}) committed at state {committed}; files: {sorted(os.listdir(root))}")

        # A second process follows the prefix while this one writes it.
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.path.dirname(kovrel.__file__),
                                                                         os.environ.get("PYTHONPATH")])))
        subprocess.run([sys.executable, "-c", FOLLOWER, root, str(committed)], env=env, check=True)

        kovrel.close()
        print("closed; a second writer may now open it:", end=" ")
        kovrel._init(root)
        kovrel.open("notes", "rw")
        print(kovrel._get_mutable_prefixes())
        kovrel.close()


if __name__ == "__main__":
    main()
