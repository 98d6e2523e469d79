# SPDX-License-Identifier: MIT
# Sphinx configuration. `make docs` builds the module, then runs sphinx-build with
# warnings as errors; the API pages come from the docstrings of the built module, which
# must be importable (PYTHONPATH set to the build folder).
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_pages  # noqa: E402
import lumo  # noqa: E402

project = "lumo"
copyright = "the lumo developers"
release = version = lumo.__version__

extensions = ["myst_parser", "sphinx.ext.autodoc", "numpydoc"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build", "requirements.txt"]
root_doc = "index"

myst_enable_extensions = ["substitution", "deflist"]
myst_heading_anchors = 3
# Figures the guide quotes, read from bench/RESULTS.md at every build.
myst_substitutions = bench_pages.figures()

autodoc_default_options = {"members": True, "undoc-members": False}
autodoc_member_order = "bysource"
# lumo.dask imports Dask, which the docs venv does without: its docstrings need none of it.
autodoc_mock_imports = ["dask"]
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

html_theme = "pydata_sphinx_theme"
html_title = f"lumo {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "navbar_align": "left",
    "header_links_before_dropdown": 6,
    "show_prev_next": True,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Every page sits at the top level, so a left sidebar would only repeat the header's links.
html_sidebars = {"**": []}
html_static_path = []
html_last_updated_fmt = None


def generate(app):
    bench_pages.write(HERE / "_generated")


def setup(app):
    app.connect("builder-inited", generate)
