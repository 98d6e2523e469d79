"""The documentation runs as written: the docstrings' examples and the pages' code blocks as
doctests, every README snippet on its own with the output it says it prints, every example
command of the README and the docs, and each version, tag and limit the text states."""

import doctest
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import textwrap
import tomllib

import numpy as np
import pytest

import lumo

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))
FENCE = re.compile(r"^```(\w*)[^\n]*\n(.*?)^```", re.S | re.M)


# Scripts run in a scratch folder import the module this suite imports.
ENV = {**os.environ, "MPLBACKEND": "Agg",
       "PYTHONPATH": os.pathsep.join([os.path.dirname(lumo.__file__), os.environ.get("PYTHONPATH", "")])}


def blocks(path, *languages):
    """(language, line, text) of the fenced code blocks of a Markdown file."""
    text = path.read_text()
    return [(m.group(1), text.count("\n", 0, m.start()) + 2, m.group(2))
            for m in FENCE.finditer(text) if m.group(1) in languages]


def run_doctest(text, globs, name, path, line):
    test = doctest.DocTestParser().get_doctest(text, globs, name, str(path), line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append, clear_globs=False)
    globs.update(test.globs)  # the test ran on a copy; the next block of the page goes on from here
    assert runner.failures == 0, "".join(report)
    return len(test.examples)


def docstrings():
    """(name, docstring) of the module and every public function, class, method and property."""
    out = [("lumo", lumo.__doc__)]
    for name in sorted(n for n in dir(lumo) if not n.startswith("_")):
        obj = getattr(lumo, name)
        out.append((f"lumo.{name}", obj.__doc__))
        if isinstance(obj, type):
            out += [(f"lumo.{name}.{m}", getattr(obj, m).__doc__) for m in sorted(vars(obj)) if not m.startswith("_")]
    return [(name, doc) for name, doc in out if doc and ">>>" in doc]


@pytest.mark.parametrize("name, doc", docstrings(), ids=[n for n, _ in docstrings()])
def test_docstring_examples(name, doc):
    assert run_doctest(doc, {"np": np, "lumo": lumo}, name, "lumo", 0) > 0


@pytest.mark.docs
@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_page_examples(page):
    # The blocks of a page run in order in one namespace, as a reader types them.
    globs = {}
    for language, line, text in blocks(page, "pycon", "python"):
        if language == "pycon":
            run_doctest(text, globs, page.name, page, line)
        elif "LocalCluster(" not in text:  # a Dask cluster's start takes seconds: test_dask.py runs those
            exec(compile(text, f"{page}:{line}", "exec"), globs)


def readme_snippets():
    """(line, code, the output the README says it prints, or None)."""
    text = README.read_text()
    out = []
    for m in FENCE.finditer(text):
        if m.group(1) != "python":
            continue
        printed = re.match(r"\s*prints\s*\n```\n(.*?)^```", text[m.end():], re.S | re.M)
        out.append((text.count("\n", 0, m.start()) + 2, m.group(2), printed.group(1) if printed else None))
    return out


@pytest.mark.docs
@pytest.mark.parametrize("line, code, printed", readme_snippets(), ids=[f"line{s[0]}" for s in readme_snippets()])
def test_readme_snippet_runs_alone(line, code, printed, tmp_path):
    result = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                            env=ENV, timeout=300)
    assert result.returncode == 0, result.stderr
    if printed is not None:
        assert result.stdout == printed


def example_commands():
    """Every `python examples/NAME.py ...` command of the README and the docs."""
    found = []
    for path in [README, *PAGES]:
        for _, _, text in blocks(path, "sh"):
            for command in text.splitlines():
                command = command.split("#")[0].strip()
                if re.search(r"\bexamples/\w+\.py\b", command) and command not in found:
                    found.append(command)
    return found


def write_inputs(folder):
    rng = np.random.default_rng(7)
    np.savetxt(folder / "points.csv", rng.random((400, 2)), delimiter=",", header="x,y", comments="")
    places = np.column_stack([rng.uniform(-60, 70, 300), rng.uniform(-180, 180, 300)])
    np.savetxt(folder / "places.csv", np.vstack([places, places[:5]]), delimiter=",", header="lat,lon",
               comments="")


@pytest.mark.docs
@pytest.mark.parametrize("command", example_commands())
def test_example_command_runs(command, tmp_path):
    words = shlex.split(command)
    while "=" in words[0]:  # PYTHONPATH=... and the like: the suite sets its own
        words.pop(0)
    assert words[0].endswith("python") and words[1].startswith("examples/"), command
    write_inputs(tmp_path)
    result = subprocess.run([sys.executable, str(ROOT / words[1]), *words[2:]], cwd=tmp_path, capture_output=True,
                            text=True, env=ENV, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_make_targets_and_extras_exist():
    makefile = (ROOT / "Makefile").read_text()
    extras = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]
    commands = [c.split("#")[0].strip() for _, _, t in blocks(README, "sh") for c in t.splitlines()]
    named = commands + re.findall(r"`(make [\w -]+)`", README.read_text())
    targets = {w for c in named if c.startswith("make ") for w in c.split()[1:] if "=" not in w}
    assert {"demo", "test", "docs"} <= targets
    for target in targets:
        assert re.search(rf"^{re.escape(target)}:", makefile, re.M), target
    for extra in re.findall(r"pip install '\.\[(\w+)\]'", "\n".join(commands)):
        assert extra in extras
    # The two set-up commands open the README.
    assert [c for c in commands if c][:2] == ["make demo", "make test"]
    assert README.read_text().index("make demo") < 600


def stated_text():
    return "\n".join(p.read_text() for p in [README, *PAGES])


def test_stated_versions_and_tags():
    text = stated_text()
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    allowed = re.fullmatch(r">=3\.(\d+),<3\.(\d+)", project["project"]["requires-python"]).groups()
    for minor in re.findall(r"(?:CPython|Python) (?:\d\.\d+, )*3\.(\d+)", text) + re.findall(r", 3\.(\d+)", text):
        assert int(allowed[0]) <= int(minor) < int(allowed[1]), minor
    pins = [r for r in project["build-system"]["requires"] if r.startswith("pybind11")]
    for stated in re.findall(r"pybind11 ?\(?([<>=][^)\s]*)", text):
        assert f"pybind11{stated}" in pins, stated
    # A manylinux tag or glibc version named in the text is one that packaging/ names too.
    packaging = "\n".join(p.read_text() for p in (ROOT / "packaging").iterdir() if p.is_file())
    for tag in set(re.findall(r"manylinux_\d+_\d+", text)):
        assert tag in packaging, tag
    for version in set(re.findall(r"glibc (\d+\.\d+)", text)):
        assert version in packaging or version.replace(".", "_") in packaging, version


def test_version_is_the_one_in_cmake():
    assert re.search(rf"project\(lumo VERSION {re.escape(lumo.__version__)} ", (ROOT / "CMakeLists.txt").read_text())


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizers reserve more than the cap")
def test_every_function_takes_at_most_2_30_points():
    script = textwrap.dedent("""
        import json, resource
        import numpy as np, lumo
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        rows = np.lib.stride_tricks.as_strided(np.arange(2.0), shape=(2**30 + 1, 2), strides=(0, 8))
        out = {}
        for name, call in [("emst", lumo.emst), ("single_linkage", lumo.single_linkage),
                           ("spanner", lambda x: lumo.spanner(x, 2.0)), ("knn", lumo.knn),
                           ("closest_pair", lumo.closest_pair)]:
            try:
                call(rows)
                out[name] = "accepted"
            except ValueError as e:
                out[name] = str(e)
        print(json.dumps(out))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    for name, message in json.loads(result.stdout).items():
        assert "at most 1073741824 (2**30) points" in message, (name, message)
    assert "2^30 points (1,073,741,824" in stated_text()


@pytest.mark.parametrize("rows, accepted", [
    ([[0, 0], [8.9e153, 8.9e153]], True),     # spread from 0: up to about 9e153 in 2-D
    ([[0, 0], [9.5e153, 9.5e153]], False),
    ([[8.9e307, 0], [8.9e307, 1e153]], True),  # agreeing within 1e154: up to about 9e307
    ([[9.0e307, 0], [9.0e307, 1e153]], False),
    ([[1e200, 0], [1e200 + 1e187, 0]], False),
])
def test_stated_magnitude_limits(rows, accepted):
    for call in (lumo.decompose, lumo.emst):
        if accepted:
            call(rows)
        else:
            with pytest.raises(ValueError, match="too large"):
                call(rows)


def test_benchmark_pages_are_made_from_results(tmp_path):
    sys.path.insert(0, str(ROOT / "docs"))
    import bench_pages

    figures = bench_pages.figures()
    assert all(re.fullmatch(r"[\d.,]+( (to|and) [\d.,]+)?", v) for v in figures.values()), figures
    bench_pages.write(tmp_path)
    page = (tmp_path / "benchmarks.md").read_text()
    results = (ROOT / "bench" / "RESULTS.md").read_text()
    # Every table row of the results is on the page, unchanged.
    assert all(line in page for line in results.splitlines() if line.startswith("|"))
    with pytest.raises(bench_pages.ResultsError, match="no section"):
        bench_pages.figures(results.replace("## lumo.spanner", "## spanner"))
    # The comparisons with other libraries open the page, and no heading holds a "--" that the
    # typesetter would turn into a dash.
    assert page.index("## Euclidean minimum spanning tree") < page.index("## Decomposition")
    headings = [re.sub(r"`[^`]*`", "", line) for line in page.splitlines() if line.startswith("#")]
    assert not [h for h in headings if "--" in h]


def test_results_keep_their_order_when_one_benchmark_reruns():
    sys.path.insert(0, str(ROOT / "bench"))
    import results_file

    results = (ROOT / "bench" / "RESULTS.md").read_text()
    titles = [title for title, _ in results_file.split(results)[1]]
    # The file is in order: its sections put back in any order give it back.
    shuffled = "".join(body for _, body in reversed(results_file.split(results)[1]))
    assert results_file.merge("", shuffled) == results
    # A rerun's section replaces the older one in place, even under a new date.
    rerun = "## HDBSCAN* labels against other libraries (2027-01-02, `x`)\n\nnew\n"
    after = results_file.split(results_file.merge(results, rerun))[1]
    k = next(i for i, t in enumerate(titles) if t.startswith("HDBSCAN* labels"))
    assert [t for t, _ in after] == titles[:k] + [rerun[3:rerun.index("\n")]] + titles[k + 1:]
    # A run drops the sections of its own that it no longer writes.
    after = results_file.split(results_file.merge(results, "## Native phases\n", replaces=["Large input"]))[1]
    assert [t for t, _ in after] == [t for t in titles if not t.startswith("Large input")]
