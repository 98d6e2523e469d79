# SPDX-License-Identifier: MIT
"""The geometry of lumo.plots' pictures, in NumPy alone: the icicle plot's bars and lines, and the
sizes of the dendrogram's legs."""

import numpy


def _icicles(rows, leaf_separation, log_size, max_rectangles):
    """What the icicle plot draws: its bars (centers, bottoms, heights, widths), the split lines,
    each cluster's bounds (left, right, birth, death) and the greatest finite lambda."""
    if len(rows) == 0:
        raise ValueError("the condensed tree is empty: its fit had fewer than two points")
    root = int(rows["parent"].min())
    parent = rows["parent"].astype(numpy.int64) - root
    child = rows["child"].astype(numpy.int64) - root  # clusters from 0, points below
    lam = rows["lambda_val"].astype(numpy.float64)
    size = rows["child_size"].astype(numpy.int64)
    finite = lam[numpy.isfinite(lam)]
    top = float(finite.max()) if finite.size and finite.max() > 0 else 1.0
    lam = numpy.where(numpy.isinf(lam), top, lam)

    def width(points):
        return numpy.log(numpy.maximum(points, 1)) if log_size else numpy.asarray(points, dtype=numpy.float64)

    order = numpy.lexsort((child, lam, parent))
    parent, child, lam, size = parent[order], child[order], lam[order], size[order]
    count = int(parent.max()) + 1
    total = numpy.bincount(parent, weights=size, minlength=count)
    splits = numpy.flatnonzero(child >= 0)
    birth = numpy.zeros(count)
    birth[child[splits]] = lam[splits]

    # Leaves from left to right in depth-first order, children in row order; a cluster that
    # splits stands midway between its children.
    kids = [[] for _ in range(count)]
    for r in splits:
        kids[parent[r]].append(int(child[r]))
    x = numpy.zeros(count)
    preorder, stack, leaves = [], [0], 0
    while stack:
        k = stack.pop()
        preorder.append(k)
        if kids[k]:
            stack.extend(reversed(kids[k]))
        else:
            x[k] = leaf_separation * leaves
            leaves += 1
    for k in reversed(preorder):
        if kids[k]:
            x[k] = x[kids[k]].mean()
    scale = float(width(total[0]))
    x *= scale

    centers, bottoms, heights, widths = [], [], [], []
    bounds = numpy.zeros((count, 4))
    ends = numpy.searchsorted(parent, numpy.arange(count + 1))
    for k in range(count):
        lams, sizes = lam[ends[k]:ends[k + 1]], size[ends[k]:ends[k + 1]]
        last = numpy.append(lams[1:] != lams[:-1], True)  # the last row at each distinct lambda
        at = lams[last]
        after = width(total[k] - numpy.cumsum(sizes)[last])  # non-increasing, down to 0
        full = float(width(total[k]))
        step = (full - (after[-2] if len(after) > 1 else full)) / max_rectangles
        start, current, j = birth[k], full, 0
        while j < len(at):
            # A new bar where the width has fallen by more than a step since this bar began.
            j = min(j + int(numpy.searchsorted(-after[j:], step - current, side="right")), len(at) - 1)
            if at[j] > start:
                centers.append(x[k])
                bottoms.append(start)
                heights.append(at[j] - start)
                widths.append(current)
                start = at[j]
            current = after[j]
            j += 1
        bounds[k] = (x[k] - full / 2, x[k] + full / 2, birth[k], at[-1])

    sign = numpy.sign(x[child[splits]] - x[parent[splits]])
    reach = x[child[splits]] + sign * width(total[child[splits]]) / 2
    y = birth[child[splits]]
    lines = numpy.stack([numpy.column_stack([x[parent[splits]], y]), numpy.column_stack([reach, y])], axis=1)
    bars = tuple(numpy.asarray(v, dtype=numpy.float64) for v in (centers, bottoms, heights, widths))
    return {"bars": bars, "splits": lines, "bounds": bounds, "top": top}


def _leg_sizes(z, leaves):
    """The points under the left and right child of each merge the dendrogram draws, in the order
    it draws them: depth first, left child (column 0) first, each merge after its children; the
    nodes it shows as leaves are not opened."""
    n = len(z) + 1
    shown = set(int(v) for v in leaves)

    def points(node):
        return 1.0 if node < n else z[node - n, 3]

    sizes, stack = [], [(2 * n - 2, False)]
    while stack:
        node, opened = stack.pop()
        if opened:
            left, right = int(z[node - n, 0]), int(z[node - n, 1])
            sizes.append((points(left), points(right)))
        elif node >= n and node not in shown:
            stack += [(node, True), (int(z[node - n, 1]), False), (int(z[node - n, 0]), False)]
    return numpy.array(sizes).reshape(-1, 2)
