#!/usr/bin/python3
"""Path count of k-mer path graph text dumps, as an outside check of the graph's own count.

  kmerpath_oracle.py DUMP [DUMP ...]

Each file holds one dump ("PathGraph_K..._RS<n>_RE<n>{" ... "}"). networkx builds the directed multigraph of the
valid nodes and paths (parallel paths stay separate edges) and one line is printed per file:
  <file> <number of walks to any sink from every source, and from RS when it is not one>
or "<file> cycle" when the graph is not acyclic.
"""
import re
import sys

import networkx as nx

HEADER = re.compile(r"^PathGraph_K(-?\d+)_KC(\d+)_EC(\d+)_RS(-?\d+)_RE(-?\d+)\{$")
PATH = re.compile(r"^P(\d+)\[(\d+)\(-?\d+\) \S+ (\d+)\(-?\d+\)\]")
NODE = re.compile(r"^(?:\d+ )*> V(\d+)\(")


def count(path):
    g = nx.MultiDiGraph()
    rs = -1
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            m = HEADER.match(line)
            if m:
                rs = int(m.group(4))
                continue
            m = PATH.match(line)
            if m:
                g.add_edge(int(m.group(2)), int(m.group(3)))
                continue
            m = NODE.match(line)
            if m:
                g.add_node(int(m.group(1)))
    if not nx.is_directed_acyclic_graph(g):
        return "cycle"
    walks = {}
    for n in reversed(list(nx.topological_sort(g))):
        succ = list(g.successors(n))
        walks[n] = 1 if not succ else sum(walks[m] * g.number_of_edges(n, m) for m in succ)
    total = sum(walks[n] for n in g if g.in_degree(n) == 0)
    if rs in walks and g.in_degree(rs) > 0:
        total += walks[rs]
    return str(total)


for name in sys.argv[1:]:
    print(name, count(name))
