"""load of a graph of memo objects, and copy_prefix of a whole prefix.

load: a graph of NODES memo objects (a tree of fan-out FANOUT, each node
holding an int, a str, a list of its children and a dict of two of its
fields) is committed, then loaded whole, REPEAT times; the peer is
copy.deepcopy of the same graph built from plain Python objects, in the
same run. Reported: objects per second of each and the ratio.

copy_prefix: a prefix of about SIZE_MB megabytes (objects holding byte
strings) is committed and copied with copy_prefix; the peer is
shutil.copyfile of the same file, in the same run. Reported: MB per second
of each and the ratio. The default size is small; the 1 GiB case is run by
hand:

    PYTHONPATH=build .venv/bin/python bench/python/memo_functions_bench.py [root] [size_mb]

The root (default: a temporary directory under the current one, on the same
disk as the tree) holds the prefix and the copies, removed at the end.
"""
import copy
import os
import shutil
import sys
import tempfile
import time

import kovrel

NODES = 10**4
FANOUT = 4
REPEAT = 5
SIZE_MB = 64
CHUNK = 1 << 16


class PlainNode:
    def __init__(self, n=0):
        self.n = n
        self.name = f"node-{n}"
        self.children = []
        self.info = {"n": n, "name": self.name}


Node = kovrel._wrap_memo_type(type("Node", (PlainNode,), {"__module__": __name__}))


class PlainBlob:
    def __init__(self, data=b""):
        self.data = data


Blob = kovrel._wrap_memo_type(type("Blob", (PlainBlob,), {"__module__": __name__}))


def build(make, children_of):
    nodes = [make(i) for i in range(NODES)]
    for i in range(1, NODES):
        children_of(nodes[(i - 1) // FANOUT]).append(nodes[i])
    return nodes[0]


def best_of(repeat, run):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def bench_load():
    root = build(Node, lambda node: node.children)
    kovrel.tags(root).add("root")
    kovrel.commit()
    loaded = kovrel.load(root)
    assert loaded["n"] == 0 and len(loaded["children"]) == FANOUT
    plain = build(PlainNode, lambda node: node.children)
    ours = best_of(REPEAT, lambda: kovrel.load(root))
    peer = best_of(REPEAT, lambda: copy.deepcopy(plain))
    print(f"load of {NODES} objects: {NODES / ours:,.0f} objects/s; copy.deepcopy {NODES / peer:,.0f} objects/s; "
          f"ratio (deepcopy time / load time) {peer / ours:.2f}")


def bench_copy(root_dir, size_mb):
    kovrel.open("big")
    payload = os.urandom(CHUNK)
    holder = Blob()
    holder.items = kovrel.list()
    kovrel.tags(holder).add("holder")
    for i in range(size_mb * (1 << 20) // CHUNK):
        holder.items.append(Blob(payload[i % 256:] + payload[:i % 256]))
        if i % 256 == 255:
            kovrel.commit()
    kovrel.commit()
    source = os.path.join(root_dir, "big.kvl")
    size = os.path.getsize(source) / (1 << 20)
    ours_path = os.path.join(root_dir, "copy-ours.kvl")
    peer_path = os.path.join(root_dir, "copy-peer.kvl")
    start = time.perf_counter()
    kovrel.copy_prefix(ours_path, prefix="big")
    ours = time.perf_counter() - start
    start = time.perf_counter()
    shutil.copyfile(source, peer_path)
    peer = time.perf_counter() - start
    print(f"copy_prefix of {size:,.0f} MB: {size / ours:,.0f} MB/s; shutil.copyfile {size / peer:,.0f} MB/s; "
          f"ratio (copyfile time / copy_prefix time) {peer / ours:.2f}")
    os.remove(ours_path)
    os.remove(peer_path)


def main():
    parent = sys.argv[1] if len(sys.argv) > 1 else "."
    size_mb = int(sys.argv[2]) if len(sys.argv) > 2 else SIZE_MB
    root_dir = tempfile.mkdtemp(prefix="kvl-memofns-bench-", dir=parent)
    try:
        kovrel._init(root_dir)
        kovrel.open("graph")
        bench_load()
        bench_copy(root_dir, size_mb)
        kovrel.close()
    finally:
        shutil.rmtree(root_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
