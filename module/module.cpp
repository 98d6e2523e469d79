// SPDX-License-Identifier: MIT
// The Python module `lumo`: the list interface (`point`, `build_lumo`) and
// the array interface (`decompose`, `SplitTree`, `Decomposition`, `emst`,
// `single_linkage`, `spanner`). Conversions only; the geometry is in core/.
#include <pybind11/pybind11.h>

#include "array.h"
#include "bindings.h"
#include "errors.h"
#include "lock.h"

PYBIND11_MODULE(lumo, m) {
    m.doc() = "Well-separated pair decomposition (LUMO) plugin";
    register_memory_errors();
    remember_main_thread();

    m.attr("__version__") = LUMO_VERSION;
    // In any order: no family needs another's types at registration.
    bind_spanning_tree(m);
    bind_spanner(m);
    bind_cluster(m);
    bind_neighbours(m);
    bind_decomposition(m);
    bind_list_interface(m);
    bind_array(m);
}
