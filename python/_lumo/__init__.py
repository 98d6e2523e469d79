# SPDX-License-Identifier: MIT
"""The Python side of lumo, the extension module: import lumo, not this package.

lumo takes this package's folder as its own ``__path__``, so that the modules here import as
lumo's submodules (``lumo._hdbscan``, ``import lumo.name``), and hands out the names listed in
``exports`` from its module-level ``__getattr__`` on first use.
"""

import importlib
import importlib.util
import sys

# Each name lumo exports from Python code: the module here that defines it.
exports = {
    "HDBSCAN": "_hdbscan",
    "hdbscan_sweep": "_sweep",
    "all_points_membership_vectors": "_soft",
    "membership_vector": "_soft",
    "dbscan": "_density",
    "DBSCAN": "_density",
    "radius_neighbors": "_density",
    "knn_graph": "_density",
    "radius_graph": "_density",
    "optics": "_optics",
    "OPTICS": "_optics",
    "validity_index": "_validity",
}

# The public submodules, imported on first use of lumo.<name> (so ``import lumo`` is enough).
submodules = {"dask", "plots"}
# The package a submodule cannot be imported without: dir(lumo) lists the submodule only where
# that is installed, so that walking lumo's names (inspect.getmembers, help) imports nothing that fails.
needs = {"dask": "dask"}


def export(name):
    """lumo.<name>: the object of that name from its module here, kept on lumo for later uses."""
    if name in submodules:
        return importlib.import_module(f"lumo.{name}")  # which sets lumo.<name>
    try:
        where = exports[name]
    except KeyError:
        raise AttributeError(f"module 'lumo' has no attribute {name!r}") from None
    value = getattr(importlib.import_module(f"lumo.{where}"), name)
    setattr(sys.modules["lumo"], name, value)
    return value


def names(module):
    """dir(lumo): its own names, those of ``exports`` and the submodules that can be imported."""
    usable = {s for s in submodules if s not in needs or importlib.util.find_spec(needs[s]) is not None}
    return sorted({*vars(module), *exports, *usable})
