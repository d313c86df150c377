#!/usr/bin/python3
"""Reads a sequence-graph dump (Graphviz text written by the assembler) and prints, with networkx, whether it has
a cycle and how many paths lead from its vertices without in-edges to its vertices without out-edges:
"<0|1> <paths>"."""
import re
import sys

import networkx as nx

g = nx.DiGraph()
with open(sys.argv[1]) as f:
    for line in f:
        m = re.match(r"\t(\S+) -> (\S+) \[", line)
        if m:
            g.add_edge(m.group(1), m.group(2))
            continue
        m = re.match(r"\t(\S+) \[label=", line)
        if m:
            g.add_node(m.group(1))
cyclic = not nx.is_directed_acyclic_graph(g)
paths = 0
if not cyclic:
    sources = [v for v in g if g.in_degree(v) == 0]
    sinks = {v for v in g if g.out_degree(v) == 0}
    count = {}
    for v in reversed(list(nx.topological_sort(g))):
        count[v] = (1 if v in sinks else 0) + sum(count[w] for w in g.successors(v))
    paths = sum(count[v] for v in sources)
print(int(cyclic), paths)
