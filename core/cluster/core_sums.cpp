// SPDX-License-Identifier: MIT
#include "cluster/core_sums.h"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kdtree/search.h"
#include "kdtree/tree.h"
#include "kernels/dispatch.h"
#include "kernels/distance.h"
#include "parallel/parallel_for.h"

namespace {

using std::size_t;
using complex = std::complex<double>;

size_t at(index_t i) { return static_cast<size_t>(i); }

// The far field's loops are the work of the sums: where the compiler can
// dispatch on the processor, also in 4-lane vectors. Each lane does the
// same operations in the same order, so the sums are the same either way.
#if defined(__x86_64__) && defined(__GLIBC__) && defined(__GNUC__) && !defined(__clang__) && !defined(LUMO_PORTABLE)
#define LUMO_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define LUMO_WIDE_VECTORS
#endif

// The highest order of the expansions: the nodes taken whole get larger
// with it (fewer of them), and so does the cost of each and of their moments.
constexpr int highest_order = 24;

// The far field of a cluster in the plane. With points read as complex
// numbers, r^-e = |z - w|^-e expands about a node's centroid c as
// |z - c|^-e times the sum over k, l >= 0 of c_k c_l (u g)^k conj(u g)^l,
// u = (w - c) / radius, g = radius / (z - c), c_k = binom(e/2 + k - 1, k).
// A node keeps the sums over its points of u^k conj(u)^l ("moments",
// scaled by its radius so that none overflows). Truncated at k + l <= p,
// the rest is at most |z - c|^-e C(p + 1) P(p + 1) t^(p + 1) / (1 - r t),
// with t = |g| < 1 / r, P(n) the sum of |u|^n over the node's points (at
// most their count), C(n) = binom(e + n - 1, n) the sum of c_k c_l over
// k + l = n, and r >= C(n + 1) / C(n) for every n > p; while each of the
// node's points adds at least |z - c|^-e (1 + t)^-e. So a node taken whole
// at the least order p whose bound is within `tolerance` of that adds an
// error of at most `tolerance` times what it adds, and the sum of a point
// over all nodes is within `tolerance` of the exact one.
struct expansion {
    int most = 0;                      // the highest order
    double alpha = 0.0;                // e / 2
    // Term i is (k, l = k + j), k <= l, k + l <= most, in rows of one k:
    // row k starts at row[k] and runs j = 0 .. most - 2k.
    std::vector<int> k, j;
    std::vector<size_t> row;
    std::vector<double> factor;        // c_k c_l, twice for k < l (the term and its conjugate)
    std::vector<double> tail, ratio;   // per order p: C(p + 1), r
    double tolerance = 0.0;
    size_t terms() const { return factor.size(); }

    // The least order whose rest is within the tolerance for a node at t
    // whose points have P(n) = count share[n], or -1 if none is.
    int order(double t, const double* share) const {
        const double near = std::pow(1.0 + t, 2 * alpha);
        double power = t;
        for (int p = 0; p <= most; ++p, power *= t) {
            const double r = ratio[static_cast<size_t>(p)];
            if (r * t < 1.0 && tail[static_cast<size_t>(p)] * share[p + 1] * power * near <= tolerance * (1.0 - r * t))
                return p;
        }
        return -1;
    }
};

expansion expansion_of(double exponent, int most, double tolerance) {
    expansion x;
    x.most = most;
    x.alpha = exponent / 2;
    std::vector<double> c(static_cast<size_t>(most) + 1);
    c[0] = 1.0;
    for (int k = 1; k <= most; ++k) c[static_cast<size_t>(k)] = c[static_cast<size_t>(k - 1)] * (x.alpha + k - 1) / k;
    for (int k = 0; 2 * k <= most; ++k) {
        x.row.push_back(x.factor.size());
        for (int l = k; k + l <= most; ++l) {
            x.k.push_back(k);
            x.j.push_back(l - k);
            x.factor.push_back(c[static_cast<size_t>(k)] * c[static_cast<size_t>(l)] * (k < l ? 2.0 : 1.0));
        }
    }
    x.tolerance = tolerance;
    double big = 1.0;  // C(p + 1)
    for (int p = 0; p <= most; ++p) {
        big *= (exponent + p) / (p + 1);
        x.tail.push_back(big);
        x.ratio.push_back(std::max(1.0, (exponent + p + 1) / (p + 2)));
    }
    return x;
}

// Four points' values, one per lane: the far field's loops run on them
// (as two 2-lane vectors where the processor has no wider ones).
using lanes = double __attribute__((vector_size(32)));
constexpr size_t lane_count = 4;

// lane_count values from x, which need not be aligned, into v.
inline void load(lanes& v, const double* x) { std::memcpy(&v, x, sizeof v); }

// The sums of r^-e for every point of a cluster in the plane, each within
// the expansion's tolerance.
class plane_sums {
public:
    plane_sums(const kd_tree& t, const expansion& x, int workers, interrupt& stop)
        : t_(t), x_(x), workers_(workers), stop_(stop), nodes_(t.nodes.size()), center_(2 * nodes_),
          radius_(nodes_), share_((at(x.most) + 2) * nodes_), moments_(2 * x.terms() * nodes_) {}

    // sums[p] for position p.
    void run(double* sums) {
        centers();
        moments();
        std::vector<index_t> buckets;
        for (size_t k = 0; k < nodes_; ++k)
            if (t_.nodes[k].right < 0) buckets.push_back(static_cast<index_t>(k));
        parallel_for(buckets.size(), workers_, 16, stop_, [&](int, size_t from, size_t to) {
            scratch s;
            kd_search<2> search(t_, budget_, stop_);
            for (size_t b = from; b < to; ++b) sum_bucket(buckets[b], s, search, sums);
        });
    }

private:
    // One worker's: the bucket's points and sums, by coordinate and in
    // groups of lane_count (the last group padded with copies of the last
    // point).
    struct scratch {
        std::vector<double> x, y, sum, x4, y4, sum4;
    };

    // The walk for one bucket: a node far enough from the bucket's box is
    // taken whole at the least order that serves every point of the bucket
    // (never an ancestor of the bucket, whose radius reaches it), a bucket
    // reached is summed pair by pair. Left child first, the order the sums
    // are added in.
    struct field_query {
        const plane_sums& sums;
        scratch& s;
        kd_search<2>& search;
        index_t bucket;
        const double* box;
        size_t count;

        double root_bound(index_t) const { return 0.0; }
        void bounds(index_t, index_t, double& left, double& right) const {
            left = 0.0;
            right = 1.0;
        }
        bool enters(index_t, double) const { return true; }
        bool stays(index_t k, double) {
            const int p = sums.order_for(k, bucket, box);
            if (p < 0) return true;
            sums.far(at(k), p, s);
            search.charge(static_cast<int64_t>(count) * (p + 2) * (p + 2) / 8);
            return false;
        }
        void scan(index_t k, double) {
            const kd_node& node = sums.t_.nodes[at(k)];
            sums.near(node, s);
            search.charge(static_cast<int64_t>(count) * node.count / 2);
        }
    };

    // The least order at which node k's expansion serves every point of
    // `bucket` (whose box is `box`), or -1 where none does.
    int order_for(index_t k, index_t bucket, const double* box) const {
        // The centroid's squared distance from the bucket's box.
        double gap = 0.0;
        for (size_t c = 0; c < 2; ++c) {
            const double v = center_[2 * at(k) + c];
            const double out = std::max(box[c] - v, v - box[2 + c]);
            if (out > 0.0) gap += out * out;
        }
        const double rho2 = radius_[at(k)] * radius_[at(k)];
        if (k == bucket || !(rho2 < gap)) return -1;
        return x_.order(std::sqrt(rho2 / gap), share_.data() + (at(x_.most) + 2) * at(k));
    }

    // Centroids bottom-up, then each node's radius from its points.
    void centers() {
        for (size_t k = nodes_; k-- > 0;) {
            const kd_node& node = t_.nodes[k];
            if (node.right >= 0) {
                const size_t a = k + 1, b = at(node.right);
                const double na = t_.nodes[a].count, nb = t_.nodes[b].count;
                for (size_t c = 0; c < 2; ++c) center_[2 * k + c] = (na * center_[2 * a + c] + nb * center_[2 * b + c]) / (na + nb);
                continue;
            }
            double sx = 0.0, sy = 0.0;
            for (index_t p = node.first; p < node.first + node.count; ++p) {
                sx += t_.point(p)[0];
                sy += t_.point(p)[1];
            }
            center_[2 * k] = sx / node.count;
            center_[2 * k + 1] = sy / node.count;
        }
        parallel_for(nodes_, workers_, 64, stop_, [&](int, size_t from, size_t to) {
            for (size_t k = from; k < to; ++k) {
                const kd_node& node = t_.nodes[k];
                double far = 0.0;
                for (index_t p = node.first; p < node.first + node.count; ++p) {
                    const double dx = t_.point(p)[0] - center_[2 * k], dy = t_.point(p)[1] - center_[2 * k + 1];
                    far = std::max(far, dx * dx + dy * dy);
                }
                radius_[k] = std::sqrt(far);
                double* share = share_.data() + (at(x_.most) + 2) * k;
                std::fill(share, share + x_.most + 2, 0.0);
                for (index_t p = node.first; p < node.first + node.count; ++p) {
                    const double dx = t_.point(p)[0] - center_[2 * k], dy = t_.point(p)[1] - center_[2 * k + 1];
                    const double u = far > 0.0 ? std::sqrt((dx * dx + dy * dy) / far) : 0.0;
                    double power = 1.0;
                    for (int n = 0; n <= x_.most + 1; ++n, power *= u) share[n] += power;
                }
                for (int n = 0; n <= x_.most + 1; ++n) share[n] /= node.count;
            }
        });
    }

    // The radius the moments are scaled by: a node of equal points, whose
    // moments beyond the count are 0 whatever the scale, takes 1.
    double scale(size_t k) const { return radius_[k] > 0.0 ? radius_[k] : 1.0; }

    // Buckets from their points; inner nodes, deepest first, by shifting
    // their children's moments to their own centroid and radius.
    void moments() {
        std::vector<int> depth(nodes_, 0);
        int deepest = 0;
        for (size_t k = 0; k < nodes_; ++k) {
            const kd_node& node = t_.nodes[k];
            if (node.right < 0) continue;
            depth[k + 1] = depth[at(node.right)] = depth[k] + 1;
            deepest = std::max(deepest, depth[k] + 1);
        }
        std::vector<std::vector<size_t>> level(static_cast<size_t>(deepest) + 1);
        std::vector<size_t> buckets;
        for (size_t k = 0; k < nodes_; ++k) (t_.nodes[k].right < 0 ? buckets : level[static_cast<size_t>(depth[k])]).push_back(k);
        level.push_back(std::move(buckets));
        for (size_t l = level.size(); l-- > 0;) {
            const std::vector<size_t>& these = level[l];
            parallel_for(these.size(), workers_, 64, stop_, [&](int, size_t from, size_t to) {
                work w(x_);
                for (size_t i = from; i < to; ++i) moments_of(these[i], w);
            });
        }
    }

    // One worker's scratch space for the moments.
    struct work {
        size_t width;
        std::vector<complex> power, full, own, half, dp, dq;
        std::vector<double> binom, scale;

        explicit work(const expansion& x)
            : width(static_cast<size_t>(x.most) + 1), power(width), full(width * width), own(width * width),
              half(width * width), dp(width), dq(width), binom(width * width, 0.0), scale(width) {
            for (size_t a = 0; a < width; ++a) {
                binom[a * width] = 1.0;
                for (size_t i = 1; i <= a; ++i) binom[a * width + i] = binom[(a - 1) * width + i - 1] + (i < a ? binom[(a - 1) * width + i] : 0.0);
            }
        }
    };

    void moments_of(size_t k, work& w) {
        const size_t width = w.width;
        const kd_node& node = t_.nodes[k];
        std::fill(w.full.begin(), w.full.end(), complex(0.0, 0.0));
        if (node.right < 0) {
            for (index_t q = node.first; q < node.first + node.count; ++q) {
                const complex u((t_.point(q)[0] - center_[2 * k]) / scale(k), (t_.point(q)[1] - center_[2 * k + 1]) / scale(k));
                w.power[0] = 1.0;
                for (size_t a = 1; a < width; ++a) w.power[a] = w.power[a - 1] * u;
                for (size_t a = 0; 2 * a < width; ++a)
                    for (size_t b = a; a + b < width; ++b) w.full[a * width + b] += w.power[a] * std::conj(w.power[b]);
            }
        } else {
            for (const size_t child : {k + 1, at(node.right)}) shift(child, k, w);
        }
        // Real parts, then imaginary ones.
        double* out = moments_.data() + 2 * x_.terms() * k;
        for (size_t i = 0; i < x_.terms(); ++i) {
            const complex m = w.full[at(x_.k[i]) * width + at(x_.k[i] + x_.j[i])] * x_.factor[i];
            out[i] = m.real();
            out[x_.terms() + i] = m.imag();
        }
    }

    // Adds child's moments, about the centroid and radius of `parent`,
    // into full[a * width + b] for a <= b: with s the radii's ratio and d
    // the centroids' offset over the parent's radius, u = s u' + d, so
    // u^a conj(u)^b = sum of binom(a, i) binom(b, j) (s u')^i conj(s u')^j
    // d^(a - i) conj(d)^(b - j), summed one index at a time.
    void shift(size_t child, size_t parent, work& w) const {
        const size_t width = w.width;
        const double s = scale(child) / scale(parent);
        const complex d((center_[2 * child] - center_[2 * parent]) / scale(parent),
                        (center_[2 * child + 1] - center_[2 * parent + 1]) / scale(parent));
        // The child's moments at (i, j), conjugates filled in, times s^(i + j).
        const double* m = moments_.data() + 2 * x_.terms() * child;
        w.scale[0] = 1.0;
        for (size_t i = 1; i < width; ++i) w.scale[i] = w.scale[i - 1] * s;
        for (size_t i = 0; i < x_.terms(); ++i) {
            const auto a = at(x_.k[i]), b = a + at(x_.j[i]);
            const complex v = complex(m[i], m[x_.terms() + i]) * (w.scale[a + b] / x_.factor[i]);
            w.own[a * width + b] = v;
            w.own[b * width + a] = std::conj(v);
        }
        w.dp[0] = w.dq[0] = 1.0;
        for (size_t i = 1; i < width; ++i) {
            w.dp[i] = w.dp[i - 1] * d;
            w.dq[i] = w.dq[i - 1] * std::conj(d);
        }
        for (size_t a = 0; a < width; ++a)
            for (size_t j = 0; a + j < width; ++j) {
                complex v(0.0, 0.0);
                for (size_t i = 0; i <= a; ++i) v += w.binom[a * width + i] * w.dp[a - i] * w.own[i * width + j];
                w.half[a * width + j] = v;
            }
        for (size_t a = 0; 2 * a < width; ++a)
            for (size_t b = a; a + b < width; ++b) {
                complex v(0.0, 0.0);
                for (size_t j = 0; j <= b; ++j) v += w.binom[b * width + j] * w.dq[b - j] * w.half[a * width + j];
                w.full[a * width + b] += v;
            }
    }

    // Sets sums[] for the points of `bucket`: the walk from the root takes
    // a node whole when an order serves every point of the bucket, and sums
    // the pairs of a bucket it reaches.
    void sum_bucket(index_t bucket, scratch& s, kd_search<2>& search, double* sums) {
        const kd_node& own = t_.nodes[at(bucket)];
        const auto count = at(own.count);
        const size_t groups = (count + lane_count - 1) / lane_count;
        const double* box = t_.low(bucket);
        s.x.resize(count);
        s.y.resize(count);
        s.x4.resize(groups * lane_count);
        s.y4.resize(groups * lane_count);
        s.sum4.assign(groups * lane_count, 0.0);
        for (size_t i = 0; i < groups * lane_count; ++i) {
            const double* q = t_.point(own.first + static_cast<index_t>(std::min(i, count - 1)));
            if (i < count) {
                s.x[i] = q[0];
                s.y[i] = q[1];
            }
            s.x4[i] = q[0];
            s.y4[i] = q[1];
        }
        s.sum.assign(count, 0.0);
        field_query query{*this, s, search, bucket, box, count};
        search.walk(query);
        for (size_t i = 0; i < count; ++i) sums[at(own.first) + i] = s.sum[i] + s.sum4[i];
    }

    // Every pair of a point of the bucket and one of `node` at r > 0.
    void near(const kd_node& node, scratch& s) const {
        const inverse_power term(2 * x_.alpha);
        for (size_t i = 0; i < s.x.size(); ++i) {
            double sum[2] = {0.0, 0.0};
            for (index_t r = node.first; r < node.first + node.count; ++r) {
                const double dx = s.x[i] - t_.point(r)[0], dy = s.y[i] - t_.point(r)[1];
                sum[r & 1] += term(dx * dx + dy * dy);
            }
            s.sum[i] += sum[0] + sum[1];
        }
    }

    // Node k's expansion of order p at every point of the bucket, lane_count
    // points at a time.
    LUMO_WIDE_VECTORS void far(size_t k, int p, scratch& s) const {
        const double rho = radius_[k], cx = center_[2 * k], cy = center_[2 * k + 1];
        const double* re = moments_.data() + 2 * x_.terms() * k;
        const double* im = re + x_.terms();
        lanes gr[highest_order + 1], gi[highest_order + 1], modulus[highest_order / 2 + 1];
        for (size_t g = 0; g < s.x4.size(); g += lane_count) {
            lanes zx, zy, sum;
            load(zx, s.x4.data() + g);
            load(zy, s.y4.data() + g);
            zx -= cx;
            zy -= cy;
            const lanes inverse = 1.0 / (zx * zx + zy * zy);
            lanes base = inverse;
            if (x_.alpha != 1.0)
                for (size_t i = 0; i < lane_count; ++i) base[i] = std::pow(inverse[i], x_.alpha);
            // The powers of conj(g) = radius z / |z|^2 and of |g|^2.
            const lanes hr = rho * inverse * zx, hi = rho * inverse * zy, t2 = rho * rho * inverse;
            gr[0] = lanes{1.0, 1.0, 1.0, 1.0};
            gi[0] = lanes{0.0, 0.0, 0.0, 0.0};
            modulus[0] = gr[0];
            for (int a = 1; a <= p; ++a) {
                gr[a] = gr[a - 1] * hr - gi[a - 1] * hi;
                gi[a] = gr[a - 1] * hi + gi[a - 1] * hr;
            }
            for (int a = 1; 2 * a <= p; ++a) modulus[a] = modulus[a - 1] * t2;
            lanes total = {0.0, 0.0, 0.0, 0.0};
            for (int row = 0; 2 * row <= p; ++row) {
                const double* mr = re + x_.row[at(row)];
                const double* mi = im + x_.row[at(row)];
                lanes part = {0.0, 0.0, 0.0, 0.0};
                for (int j = 0; j <= p - 2 * row; ++j) part += mr[j] * gr[j] - mi[j] * gi[j];
                total += modulus[row] * part;
            }
            load(sum, s.sum4.data() + g);
            sum += base * total;
            std::memcpy(s.sum4.data() + g, &sum, sizeof sum);
        }
    }

    const kd_tree& t_;
    const expansion& x_;
    const int workers_;
    interrupt& stop_;
    work_budget budget_;  // none: the walks count their work only to poll
    const size_t nodes_;
    raw_array<double> center_, radius_;
    raw_array<double> share_;  // per node, P(n) / count for n = 0 .. most + 1
    raw_array<double> moments_;
};

}  // namespace

void bounded_core_distances(const double* x, index_t m, int32_t d, double exponent, int workers, double* core,
                            interrupt& stop) {
    if (d > 2) {
        exact_core_distances(x, m, d, exponent, workers, core, stop);
        return;
    }
    // (1 + s)^(-1/e) is within core_tolerance of 1 for |s| <= 0.99 e core_tolerance.
    const expansion terms = expansion_of(exponent, highest_order, 0.99 * exponent * core_tolerance);
    std::vector<double> plane(2 * at(m));
    for (size_t i = 0; i < at(m); ++i) {
        plane[2 * i] = x[i * static_cast<size_t>(d)];
        plane[2 * i + 1] = d == 2 ? x[2 * i + 1] : 0.0;
    }
    kd_tree t = unsorted_points(plane.data(), m, 2);
    work_budget budget;
    grow_tree(t, workers, budget, stop);
    std::vector<double> sums(at(m));
    plane_sums(t, terms, workers, stop).run(sums.data());
    for (size_t p = 0; p < at(m); ++p) core[at(t.ids[p])] = sums[p];
    finish_core_distances(core, m, exponent);
}
