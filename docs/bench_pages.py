# SPDX-License-Identifier: MIT
"""The benchmark pages and figures of the documentation, made from bench/RESULTS.md.

`make bench` writes bench/RESULTS.md; nothing in docs/ repeats a figure of it by hand. This
script (run by conf.py at every build, or alone: python docs/bench_pages.py OUTDIR) writes

- OUTDIR/benchmarks.md: a summary of the headline ratios, lumo against the other libraries
  first, then every section of RESULTS.md in the order of bench/results_file.py, the same
  comparisons first and lumo's own figures after;
- OUTDIR/pairs_per_point.md: the table of pairs per point by d and s, for the spanner page;

and figures() gives the numbers that the guide quotes, as MyST substitutions.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
RESULTS = ROOT / "bench" / "RESULTS.md"
sys.path.insert(0, str(ROOT / "bench"))

import results_file  # noqa: E402


class ResultsError(Exception):
    """bench/RESULTS.md lacks a section or a row the pages are made from."""


def sections(text):
    """{title: body} of the '## ' sections, in order; the preamble under ''."""
    out, title = {"": []}, ""
    for line in text.splitlines():
        if line.startswith("## "):
            title = line[3:].strip()
            out[title] = []
        else:
            out[title].append(line)
    return {k: "\n".join(v).strip() + "\n" for k, v in out.items()}


def tables(body):
    """The Markdown tables of a section, each a list of {column: cell} rows."""
    found, lines = [], body.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].startswith("|") and i + 1 < len(lines) and re.match(r"^\|[-| ]+\|$", lines[i + 1]):
            head = [c.strip() for c in lines[i].strip("|").split("|")]
            rows, i = [], i + 2
            while i < len(lines) and lines[i].startswith("|"):
                cells = [c.strip().strip("*") for c in lines[i].strip("|").split("|")]
                rows.append(dict(zip(head, cells)))
                i += 1
            found.append(rows)
        else:
            i += 1
    return found


def section(parts, prefix):
    for title, body in parts.items():
        if title.startswith(prefix):
            return title, body
    raise ResultsError(f"{RESULTS.name} has no section starting {prefix!r}")


def row(rows, **match):
    for r in rows:
        if all(r.get(k) == v for k, v in match.items()):
            return r
    raise ResultsError(f"{RESULTS.name}: no row with {match}")


def number(cell):
    return float(cell.replace(",", "").split()[0])


def span(cells, digits=2):
    """'low to high' of the numbers among the cells ('-' and empty cells are no figure)."""
    values = [number(c) for c in cells if re.match(r"[\d.,]+$", c)]
    if not values:
        raise ResultsError(f"{RESULTS.name}: a column the summary reads is empty")
    return f"{min(values):.{digits}f} to {max(values):.{digits}f}"


def figures(text=None):
    """The figures the guide quotes, by name, each a string as it is printed."""
    parts = sections(RESULTS.read_text() if text is None else text)
    _, emst = section(parts, "Euclidean minimum spanning tree")
    per_set, big = tables(emst)[:2]
    uniform2 = row(per_set, set="uniform", d="2")
    linkage = [number(r["linkage/emst 1w"]) for r in per_set]
    emst_1w = [number(r["emst/qfm 1w"]) for r in per_set]
    _, spanner = section(parts, "lumo.spanner")
    timing = tables(spanner)[0]
    edges = re.search(r"n = ([\d,]+), t = ([\d.]+) \(s = (\d+)\), ([\d,]+) edges \(([\d.]+) per point\)", spanner)
    if edges is None:
        raise ResultsError(f"{RESULTS.name}: the spanner section does not name its run")
    _, headline = section(parts, "Decomposition")
    _, python = section(parts, "Python: `lumo.decompose`")
    uniform_1e6 = row(tables(python)[0], set="uniform", d="2", n="1000000")
    speedup = re.search(r"`decompose` speed-up 1 → 2 workers: \*\*([\d.]+)\*\*", headline)
    versus_list = re.search(r"`build_lumo` from points .*?: \*\*([\d.]+)\*\*", headline)
    if speedup is None or versus_list is None:
        raise ResultsError(f"{RESULTS.name}: the headline lacks the speed-up or the build_lumo ratio")
    _, neighbours = section(parts, "Nearest neighbours")
    knn, pair = tables(neighbours)[:2]
    _, clusters = section(parts, "HDBSCAN* (")
    large, small = tables(clusters)[:2]
    return {
        "knn_vs_ckdtree_1w": span(r["lumo/ckd 1w"] for r in knn),
        "knn_vs_qfm_1w": span(r["lumo/qfm 1w"] for r in knn),
        "closest_pair_vs_emst_1w": span(r["pair/emst 1w"] for r in pair),
        "fast_hdbscan_vs_lumo_1w": span((r["fast / lumo"] for r in large if r["threads"] == "1"), 1),
        "sklearn_hdbscan_vs_lumo": span((r["scikit-learn / lumo"] for r in small), 0),
        "emst_bytes_per_point": f"{number(uniform2['peak emst MiB']) * 2**20 / number(uniform2['n']):.0f}",
        "emst_vs_fastest_1w": f"{min(emst_1w):.2f} to {max(emst_1w):.2f}",
        "linkage_vs_emst": f"{min(linkage):.2f} to {max(linkage):.2f}",
        "emst_1e7_1w": f"{number(row(big, call='lumo.emst', workers='1')['seconds']):.1f}",
        "emst_1e7_2w": f"{number(row(big, call='lumo.emst', workers='2')['seconds']):.1f}",
        "spanner_n": edges.group(1),
        "spanner_t": edges.group(2),
        "spanner_edges": edges.group(4),
        "spanner_vs_decompose": " and ".join(sorted({r["spanner / decompose"] for r in timing})),
        "decompose_speedup": speedup.group(1),
        "decompose_1e6_ms": f"{number(uniform_1e6['decompose 1w ms']):.0f}",
        "decompose_peak_ratio": uniform_1e6["peak / result"],
        "build_lumo_ratio": f"{1 / number(versus_list.group(1)):.0f}",
    }


def pairs_per_point(text):
    """The pairs-per-point table of the spanner section, with its caption."""
    _, body = section(sections(text), "lumo.spanner")
    start = body.index("Pairs per point")
    return body[start:]


def summary(text):
    """A short account of the headline figures, each from a table row: lumo against the other
    libraries first, then its own."""
    f = figures(text)
    return (
        "The headline figures, each read off a table below:\n\n"
        f"- `lumo.emst` at 10⁶ points: {f['emst_vs_fastest_1w']} times the time of `quitefastmst.mst_euclid` "
        f"on one thread, by set and dimension; `single_linkage` costs {f['linkage_vs_emst']} times `emst`; "
        f"10⁷ uniform 2-D points in {f['emst_1e7_1w']} s on one worker, {f['emst_1e7_2w']} s on two.\n"
        f"- `lumo.knn`, the 10 nearest points of each of 10⁶ uniform points: {f['knn_vs_ckdtree_1w']} times "
        f"the time of SciPy's `cKDTree` and {f['knn_vs_qfm_1w']} times that of `quitefastmst.knn_euclid` on "
        f"one thread, by dimension; `lumo.closest_pair` takes {f['closest_pair_vs_emst_1w']} times as long "
        "as `lumo.emst`.\n"
        f"- `lumo.HDBSCAN` on one thread: `fast_hdbscan` takes {f['fast_hdbscan_vs_lumo_1w']} times as long "
        f"at 10⁶ points, scikit-learn's `HDBSCAN` {f['sklearn_hdbscan_vs_lumo']} times as long at 10⁵.\n"
        f"- `lumo.decompose`, 10⁶ uniform 2-D points, s = 2: {f['decompose_1e6_ms']} ms on one worker, "
        f"{f['decompose_speedup']} times faster on two; peak memory {f['decompose_peak_ratio']} times the "
        f"arrays it returns; {f['build_lumo_ratio']} times faster than the same work through `build_lumo`.\n"
        f"- `lumo.spanner` at {f['spanner_n']} points, t = {f['spanner_t']} ({f['spanner_edges']} edges): "
        f"{f['spanner_vs_decompose']} times the time of `decompose` at the same s.\n"
    )


def benchmarks_page(text):
    preamble, parts = results_file.split(text)
    out = ["# Benchmarks", "",
           "Every figure on this page comes from `bench/RESULTS.md`, which `make bench` writes; the page is",
           "made from it when the documentation is built (`docs/bench_pages.py`).", "",
           re.sub(r"^# .*\n+", "", preamble.strip() + "\n").strip(), "", summary(text)]
    for title, body in results_file.ordered(parts):
        # Headings one level down so that each section of the file stays below the page title.
        rest = body.split("\n", 1)[1] if "\n" in body else ""
        out += [f"## {title}", re.sub(r"^(#+) ", r"#\1 ", rest, flags=re.M)]
    return "\n".join(out)


def write(outdir):
    text = RESULTS.read_text()
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    for name, content in (("benchmarks.md", benchmarks_page(text)), ("pairs_per_point.md", pairs_per_point(text))):
        path = outdir / name
        if not path.exists() or path.read_text() != content:  # an unchanged page is not rebuilt
            path.write_text(content)


if __name__ == "__main__":
    write(sys.argv[1] if len(sys.argv) > 1 else ROOT / "docs" / "_generated")
