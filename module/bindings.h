// SPDX-License-Identifier: MIT
// One bind_* per family of functions; the module's init calls each once,
// in any order. A new family is a new bind_*.cpp and one line there.
#pragma once

#include <pybind11/pybind11.h>

void bind_list_interface(pybind11::module_& m);  // point, build_lumo
void bind_decomposition(pybind11::module_& m);   // decompose, SplitTree, Decomposition
void bind_spanning_tree(pybind11::module_& m);   // emst, single_linkage
void bind_spanner(pybind11::module_& m);         // spanner
void bind_cluster(pybind11::module_& m);         // the HDBSCAN* tree stage, for the tests
void bind_neighbours(pybind11::module_& m);      // knn, closest_pair
void bind_fitted(pybind11::module_& m);          // what a fitted HDBSCAN computes again (private)
void bind_density(pybind11::module_& m);         // DBSCAN and radius neighbours (private; the Python side's)
void bind_validity(pybind11::module_& m);        // the parts of DBCV (private; the Python side's)
