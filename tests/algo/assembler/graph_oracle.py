#!/usr/bin/python3
"""Cycle test and source-to-sink path count of Graphviz files, as an outside check of the graph code.

  graph_oracle.py FILE.dot SOURCE SINK [FILE.dot SOURCE SINK ...]

Graphviz parses each file (dot -Tjson); networkx builds the directed graph (parallel edges, such as the
red duplicate of a reference edge, are one edge) and prints one line per file:
  <file> <acyclic 0|1> <number of paths from SOURCE to SINK, or -1 when the graph has a cycle>
Exit status 1 when dot rejects a file.
"""
import json
import subprocess
import sys

import networkx as nx


def load(path):
    out = subprocess.run(["dot", "-Tjson", path], capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write("dot rejected %s: %s\n" % (path, out.stderr))
        sys.exit(1)
    data = json.loads(out.stdout)
    names = [o["name"] for o in data.get("objects", [])]
    g = nx.DiGraph()
    g.add_nodes_from(names)
    for e in data.get("edges", []):
        g.add_edge(names[e["tail"]], names[e["head"]])
    return g


def count_paths(g, source, sink):
    counts = {n: 0 for n in g}
    counts[sink] = 1
    for n in reversed(list(nx.topological_sort(g))):
        if n != sink:
            counts[n] = sum(counts[m] for m in g.successors(n))
    return counts[source]


def main(argv):
    for i in range(0, len(argv), 3):
        path, source, sink = argv[i:i + 3]
        g = load(path)
        acyclic = nx.is_directed_acyclic_graph(g)
        paths = count_paths(g, source, sink) if acyclic else -1
        print("%s %d %d" % (path, 1 if acyclic else 0, paths))


if __name__ == "__main__":
    main(sys.argv[1:])
