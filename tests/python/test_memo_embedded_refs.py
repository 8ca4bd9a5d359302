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
