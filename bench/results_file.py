# SPDX-License-Identifier: MIT
"""bench/RESULTS.md, one '## ' section per table: every benchmark script puts its sections in place.

The file opens with what a user compares, lumo against the other libraries, and goes on to lumo's
own figures. A script hands put() the sections of its run; each replaces the section of the same
kind (the same entry of ORDER) and every section takes its place in ORDER, so that any script may
run alone, in any order, and the file keeps its order. docs/bench_pages.py orders the benchmark
page by the same list.
"""
import os

# Kinds of section, in the order of the file; a heading's kind is the longest entry it starts with.
ORDER = [
    "Euclidean minimum spanning tree and single linkage",
    "Nearest neighbours and the closest pair",
    "Many dimensions",
    "HDBSCAN*",
    "HDBSCAN* labels against other libraries",
    "A fitted HDBSCAN*",
    "Density clustering",
    "Dask",
    "Distributed EMST",
    "Spanning tree: inputs that defeat pruning by distance",
    "lumo.spanner",
    "Decomposition",
    "Native phases",
    "Python: `lumo.decompose`",
    "Python: `build_lumo`",
    "One tree, several s",
    "Large input",
    "Memory per point",
]

INTRO = """# Benchmark results

lumo against the libraries it stands beside comes first: the Euclidean minimum spanning tree and
single linkage, nearest neighbours and the closest pair, HDBSCAN*. lumo's own figures follow: inputs
that defeat pruning, the spanner against the decomposition it is made from, then the decomposition's
phases, native and from Python. Each section dates its own run; the machine is shared, so compare
ratios within a row (measured back to back) rather than figures across runs.
"""


def kind(title):
    """The entry of ORDER that a section's title belongs to, or None."""
    matches = [k for k in ORDER if title.startswith(k)]
    return max(matches, key=len) if matches else None


def split(text):
    """(preamble, [(title, section text)]) of a results file; each section text starts with its
    '## ' line."""
    preamble, found = [], []
    for line in text.splitlines():
        if line.startswith("## "):
            found.append((line[3:].strip(), [line]))
        elif found:
            found[-1][1].append(line)
        else:
            preamble.append(line)
    return "\n".join(preamble), [(title, "\n".join(lines).strip() + "\n") for title, lines in found]


def ordered(sections):
    """The (title, text) sections in the order of ORDER; sections of no kind keep their order, last."""
    rank = {k: i for i, k in enumerate(ORDER)}
    return sorted(sections, key=lambda s: rank.get(kind(s[0]), len(ORDER)))


def merge(old, new, replaces=()):
    """The text of a results file `old` with the sections of `new` put in place: each replaces the
    section of its kind, and so is every section of a kind in `replaces` dropped."""
    _, kept = split(old)
    _, added = split(new)
    gone = {kind(title) or title for title, _ in added} | set(replaces)
    kept = [(title, body) for title, body in kept if (kind(title) or title) not in gone]
    return INTRO + "".join("\n" + body for _, body in ordered(kept + added))


def put(path, new, replaces=()):
    """Puts the sections of `new` into the results file at `path` (see merge)."""
    old = open(path).read() if os.path.exists(path) else ""
    with open(path, "w") as f:
        f.write(merge(old, new, replaces))
