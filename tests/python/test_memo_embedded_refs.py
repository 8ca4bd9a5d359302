# References held by immutable children embedded in a container of an
# immutable host: the host's record keeps its own copy of each child's
# members, so it must hold what they refer to for as long as it exists,
# however long the child instances it was written from live on. Chains of
# hosts of every container shape, whose children refer to mutable objects,
# to immutable objects or to other hosts, are committed, read back in a
# second process, released there, and the prefix is opened again (its
# collector runs) and read once more.
import ast

import pytest

import embedded_models as m
import kovrel

LENGTHS = range(1, 9)

READ = """
import embedded_models as m
kovrel.open("p")
print(repr([m.describe(head) for head in m.heads(m.EmbedRoot())]), flush=True)
"""

RELEASE = READ + """
root = m.EmbedRoot()
m.set_heads(root, [None] * root.count)
kovrel.commit()
kovrel.close()
kovrel._init(".")
kovrel.open("p")
print(repr(m.heads(m.EmbedRoot())), flush=True)
"""


def run(second, script):
    done = second.run(script, timeout=120)
    assert done.returncode == 0, done.stderr
    return [ast.literal_eval(line) for line in done.stdout.splitlines()]


@pytest.mark.never_crash
@pytest.mark.parametrize("direct", [True, False], ids=["with_prev", "children_only"])
@pytest.mark.parametrize("target", m.TARGETS)
@pytest.mark.parametrize("shape", sorted(m.SHAPES))
def test_embedded_children_hold_what_they_refer_to(workspace, second, shape, target, direct):
    kovrel.open("p")
    built = [m.chain(shape, target, n, direct) for n in LENGTHS]
    expected = [links for _, links in built]
    m.set_heads(m.EmbedRoot(), [head for head, _ in built])
    # From here on only the prefix holds the chains: the child instances
    # the hosts were written from are gone.
    del built
    kovrel.commit()
    assert [m.describe(head) for head in m.heads(m.EmbedRoot())] == expected
    kovrel.close()

    assert run(second, READ) == [expected]
    assert run(second, RELEASE) == [expected, [None] * len(LENGTHS)]


RELEASE_OWNED = """
import embedded_models as m
kovrel.open("other")
kovrel.open("p")
root = m.EmbedRoot()
print(repr([head.i for head in m.heads(root)]), flush=True)
m.set_heads(root, [None] * root.count)
kovrel.commit()
kovrel.close()
kovrel._init(".")
kovrel.open("p")
root = m.EmbedRoot()
print(repr(m.heads(root)), flush=True)
print(repr(m.describe(root.filler)), flush=True)
"""


# Members whose record belongs to the member alone: the host's copy is a
# record of its own, so the child instance going and the host's release
# each free their own. Strings of every small size, stored once the child
# instances are gone, take the places a freed record leaves: each reads
# back after the hosts are released.
@pytest.mark.never_crash
@pytest.mark.parametrize("value", ["callable", "other_prefix"])
def test_embedded_children_own_copies_of_their_records(workspace, second, value):
    kovrel.open("other")
    target = ast.literal_eval if value == "callable" else m.Node(7, None)
    kovrel.open("p")
    hosts = []
    for i in range(4):
        child = m.Child(-i, target)
        hosts.append(m.Host(i, (child, [child]), None))
        kovrel.commit()
        assert child.target is target or child.target.i == 7
    root = m.EmbedRoot()
    m.set_heads(root, hosts)
    del hosts, child
    kovrel.commit()
    filler = None
    for k in range(3 * 48):
        filler = m.Node("s" * (k % 48), filler)
    root.filler = filler
    expected = m.describe(filler)
    del root, filler
    kovrel.commit()
    kovrel.close()

    assert run(second, RELEASE_OWNED) == [[0, 1, 2, 3], [None] * 4, expected]
