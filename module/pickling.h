// SPDX-License-Identifier: MIT
// Pickling of SplitTree and Decomposition. A tree pickles its points and is
// built again on loading: the build is deterministic, and a corrupted state
// meets the input checks of any other points. A decomposition pickles
// (n, d, s, order, pairs), checked on loading in O(n + m). With protocol 5
// the arrays travel as out-of-band buffers, and come back in any layout.
#pragma once

#include <pybind11/pybind11.h>

#include "objects.h"

// (copyreg.__newobj__, (type,), state): loading makes an instance with
// __new__ and hands the state to __setstate__.
pybind11::tuple reduced(const pybind11::handle& self, pybind11::tuple state);

pybind11::tuple tree_state(const tree_object& self, int protocol);
tree_object tree_from_state(const pybind11::tuple& state);
pybind11::tuple decomposition_state(const decomposition_object& self, int protocol);
decomposition_object decomposition_from_state(const pybind11::tuple& state);
