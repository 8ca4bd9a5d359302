"""A short tour of kovrel as it stands: a workspace in a temporary
directory, a prefix committed there with a singleton root object, its
attributes, a list of notes, a dict of them by stars and a set of
keywords, and a second process that follows it read-only - and reads the
root, its list, its dict and its set back - while the first one holds it
open for writing.

    make demo
"""
import datetime
import os
import subprocess
import sys
import tempfile
import textwrap

import kovrel

# The decorator that programs put in front of kovrel's memo types: a class
# whose instances live in a prefix. Both processes define the same class
# (found again in the prefix by its module and name).
MEMO_CLASSES = textwrap.dedent("""
    import kovrel

    def memo(cls=None, **options):
        wrap = lambda c: kovrel._wrap_memo_type(c, **options)
        return wrap(cls) if cls is not None else wrap

    @memo
    class Note:
        def __init__(self, text, stars=0):
            self.text = text
            self.stars = stars

    @memo(singleton=True)
    class Notebook:
        def __init__(self, title):
            self.title = title
            self.first = None
""")
exec(MEMO_CLASSES)

FOLLOWER = MEMO_CLASSES + textwrap.dedent("""
    import sys
    kovrel._init(sys.argv[1])
    kovrel.open("notes", "r")
    state = int(sys.argv[2])
    print(f"  follower: opened read-only at state {kovrel.get_state_num('notes')}")
    print(f"  follower: state {state} reached: {kovrel.wait('notes', state, 5000)}")
    book = Notebook("ignored: the stored one is handed back")
    print(f"  follower: {book.title!r} holds {book.first.text!r} ({book.first.stars} stars), created {book.created}")
    starred = sorted(n.text for n in kovrel.find(Note, "starred"))
    print(f"  follower: the notebook's {type(book.notes).__name__} of {len(book.notes)} notes: "
          f"{[n.text for n in book.notes]}")
    print(f"  follower: the notebook's {type(book.by_stars).__name__} by stars: "
          f"{sorted((stars, note.text) for stars, note in book.by_stars.items())}")
    print(f"  follower: notes tagged 'starred': {starred}")
    print(f"  follower: the notebook's {type(book.keywords).__name__} of keywords: {sorted(book.keywords)}")
    print(f"  follower: state {state + 1} within 300 ms: {kovrel.wait('notes', state + 1, 300)}")
    kovrel.close()
""")


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        print("workspace at", root, "with", kovrel.get_config())
        kovrel.open("notes", "rw")
        book = Notebook("kovrel notes")
        book.first = Note("persistent objects are plain Python objects", stars=5)
        book.created = datetime.date.today()
        # Tags find objects again: a plain tag, and a nested (composite) one.
        extra = Note("tags find objects by what they are about", stars=3)
        kovrel.tags(book.first, extra).add("starred")
        kovrel.tags(extra) + ("topic", "queries")
        # A Python list stored as an attribute becomes a persistent list (a
        # kovrel.list would be one from the start); it reads back as one.
        book.notes = [book.first, extra]
        book.notes.append(Note("lists hold memo objects and plain values alike"))
        print("notes:", type(book.notes).__name__, [n.stars for n in book.notes])
        # So does a Python set: a persistent set, with set algebra.
        book.keywords = {"objects", "tags", "lists"}
        book.keywords |= {"sets"}
        print("keywords:", type(book.keywords).__name__, sorted(book.keywords), "- lists:", book.keywords - {"lists"})
        # So does a Python dict: a persistent dict (kovrel.dict makes one).
        book.by_stars = {note.stars: note for note in book.notes}
        print("by stars:", type(book.by_stars).__name__, sorted(book.by_stars), book.by_stars[5].text)
        print("root:", book, "first note:", book.first)
        print("notes on ('topic', 'queries'):", [n.text for n in kovrel.find(kovrel.as_tag("topic", "queries"))])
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
        print(kovrel._get_mutable_prefixes(), "with", Notebook("again").first.text)
        kovrel.close()


if __name__ == "__main__":
    main()
