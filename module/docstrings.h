// SPDX-License-Identifier: MIT
// The longer docstrings seen from Python; one-line ones stay next to their def.
#pragma once

extern const char* const decompose_doc;
extern const char* const decomposition_doc;
extern const char* const tree_doc;
extern const char* const emst_doc;
extern const char* const single_linkage_doc;
extern const char* const hdbscan_doc;
extern const char* const spanner_doc;
extern const char* const knn_doc;
extern const char* const closest_pair_doc;
