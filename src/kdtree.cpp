#include "kdtree.hpp"

#include <algorithm>
#include <limits>

#include "internal_fault.hpp"

namespace tarnu {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::uint8_t LEAF_KIND = 3;

// A median split keeps both halves within one point of each other, so a tree
// over fewer than 2^32 points is at most about 29 split levels deep. The
// searches keep one pending far child per level on a fixed stack.
constexpr int MAX_DEPTH = 64;

// The one distance formula of both searches: x and y first, then z.
inline double squared_distance(const Point3& p, double qx, double qy, double qz) {
    const double dx = p.x - qx;
    const double dy = p.y - qy;
    const double dz = p.z - qz;
    return (dx * dx + dy * dy) + dz * dz;
}

struct PendingNode {
    std::uint32_t node;
    double bound;  // diff · diff at the split that deferred the node
};

}  // namespace

KnnBuffer::KnnBuffer(std::uint64_t k) {
    if (k == 0) internal_fault("assertion failed: k > 0");
    sq_dists.assign(k, INF);
    cloud_indices.assign(k, 0);
    count = 0;
}

KdTree::KdTree(std::span<const Point3> cloud) {
    if (cloud.empty()) internal_fault("k-d tree needs at least one point");
    if (cloud.size() > std::numeric_limits<std::uint32_t>::max()) {
        internal_fault("k-d tree holds fewer than 2^32 points");
    }
    const std::size_t n = cloud.size();

    std::vector<BuildEntry> work(n);
    for (std::size_t i = 0; i < n; ++i) {
        work[i] = BuildEntry{cloud[i].x, cloud[i].y, cloud[i].z, static_cast<std::uint32_t>(i)};
    }

    nodes_.reserve(n / 8 + 1);
    build_node(std::span<BuildEntry>(work), 0);

    points_.resize(n);
    cloud_indices_.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
        points_[p] = Point3{work[p].x, work[p].y, work[p].z};
        cloud_indices_[p] = work[p].index;
    }
}

std::uint32_t KdTree::build_node(std::span<BuildEntry> slice, std::uint32_t start) {
    const auto count = static_cast<std::uint32_t>(slice.size());
    const auto self = static_cast<std::uint32_t>(nodes_.size());

    if (count <= LEAF_SIZE) {
        nodes_.push_back(KdNode{0.0, start, start + count, LEAF_KIND});
        return self;
    }

    // Bounding box; a NaN coordinate never replaces the running bound, so
    // these are the NaN-ignoring minimum and maximum.
    double lo_x = INF, lo_y = INF, lo_z = INF;
    double hi_x = -INF, hi_y = -INF, hi_z = -INF;
    for (const BuildEntry& e : slice) {
        lo_x = e.x < lo_x ? e.x : lo_x;
        lo_y = e.y < lo_y ? e.y : lo_y;
        lo_z = e.z < lo_z ? e.z : lo_z;
        hi_x = e.x > hi_x ? e.x : hi_x;
        hi_y = e.y > hi_y ? e.y : hi_y;
        hi_z = e.z > hi_z ? e.z : hi_z;
    }
    const double ext[3] = {hi_x - lo_x, hi_y - lo_y, hi_z - lo_z};
    const double lo[3] = {lo_x, lo_y, lo_z};
    const double hi[3] = {hi_x, hi_y, hi_z};

    // Widest axis; strict comparisons keep the lower axis on ties.
    std::uint8_t axis = 0;
    if (ext[1] > ext[0]) axis = 1;
    if (ext[2] > ext[axis]) axis = 2;

    // All points coincide on the widest axis, hence everywhere: one leaf.
    if (!(hi[axis] > lo[axis])) {
        nodes_.push_back(KdNode{0.0, start, start + count, LEAF_KIND});
        return self;
    }

    const std::uint32_t mid = count / 2;
    const auto first = slice.begin();
    const auto nth = first + mid;
    const auto last = slice.end();
    double split = 0.0;
    switch (axis) {
        case 0:
            std::nth_element(first, nth, last,
                             [](const BuildEntry& a, const BuildEntry& b) { return a.x < b.x; });
            split = nth->x;
            break;
        case 1:
            std::nth_element(first, nth, last,
                             [](const BuildEntry& a, const BuildEntry& b) { return a.y < b.y; });
            split = nth->y;
            break;
        default:
            std::nth_element(first, nth, last,
                             [](const BuildEntry& a, const BuildEntry& b) { return a.z < b.z; });
            split = nth->z;
            break;
    }

    nodes_.push_back(KdNode{split, 0, 0, axis});
    build_node(slice.first(mid), start);
    const std::uint32_t right = build_node(slice.subspan(mid), start + mid);
    nodes_[self].right_or_start = right;
    return self;
}

// Both searches replace the recursion "near child, then far child if it can
// still hold something closer" by a loop with an explicit stack of deferred
// far children. A far child is popped only after its near sibling's whole
// subtree has been searched, so its bound is tested against the state that
// subtree left, exactly as in the recursive order. Since that state only
// improves, a far child that fails the test when deferred is not pushed.

NearestHit KdTree::nearest(const Point3& query) const {
    const double q[3] = {query.x, query.y, query.z};
    const KdNode* const nodes = nodes_.data();
    const Point3* const pts = points_.data();

    double best = INF;
    std::uint32_t best_pos = 0;

    PendingNode stack[MAX_DEPTH];
    int top = 0;
    std::uint32_t node = 0;
    for (;;) {
        const KdNode* nd = nodes + node;
        while (nd->kind != LEAF_KIND) {
            const double diff = q[nd->kind] - nd->split;
            const double bound = diff * diff;
            std::uint32_t near_child = node + 1;
            std::uint32_t far_child = nd->right_or_start;
            if (!(diff < 0.0)) std::swap(near_child, far_child);
            if (best > bound) stack[top++] = PendingNode{far_child, bound};
            node = near_child;
            nd = nodes + node;
        }

        const std::uint32_t end = nd->end;
        for (std::uint32_t p = nd->right_or_start; p < end; ++p) {
            const double d = squared_distance(pts[p], q[0], q[1], q[2]);
            if (d < best) {
                best = d;
                best_pos = p;
            }
        }

        for (;;) {
            if (top == 0) return NearestHit{pts[best_pos], best, cloud_indices_[best_pos]};
            --top;
            if (best > stack[top].bound) {
                node = stack[top].node;
                break;
            }
        }
    }
}

void KdTree::knn(const Point3& query, KnnBuffer& buffer) const {
    const double q[3] = {query.x, query.y, query.z};
    const KdNode* const nodes = nodes_.data();
    const Point3* const pts = points_.data();
    const std::uint32_t* const ids = cloud_indices_.data();

    const std::size_t k = buffer.k();
    double* const sd = buffer.sq_dists.data();
    std::uint32_t* const ci = buffer.cloud_indices.data();
    std::size_t count = buffer.count;

    // The k-th distance once the buffer is full, +∞ before.
    double worst = count == k ? sd[k - 1] : INF;

    PendingNode stack[MAX_DEPTH];
    int top = 0;
    std::uint32_t node = 0;
    for (;;) {
        const KdNode* nd = nodes + node;
        while (nd->kind != LEAF_KIND) {
            const double diff = q[nd->kind] - nd->split;
            const double bound = diff * diff;
            std::uint32_t near_child = node + 1;
            std::uint32_t far_child = nd->right_or_start;
            if (!(diff < 0.0)) std::swap(near_child, far_child);
            if (worst > bound) stack[top++] = PendingNode{far_child, bound};
            node = near_child;
            nd = nodes + node;
        }

        const std::uint32_t end = nd->end;
        for (std::uint32_t p = nd->right_or_start; p < end; ++p) {
            const double d = squared_distance(pts[p], q[0], q[1], q[2]);
            if (count == k && d >= sd[k - 1]) continue;
            // Insert after every entry that is not farther: equal distances
            // keep the order in which they were met.
            std::size_t pos = count < k - 1 ? count : k - 1;
            while (pos > 0 && sd[pos - 1] > d) {
                sd[pos] = sd[pos - 1];
                ci[pos] = ci[pos - 1];
                --pos;
            }
            sd[pos] = d;
            ci[pos] = ids[p];
            if (count < k) ++count;
            if (count == k) worst = sd[k - 1];
        }

        for (;;) {
            if (top == 0) {
                buffer.count = count;
                return;
            }
            --top;
            if (worst > stack[top].bound) {
                node = stack[top].node;
                break;
            }
        }
    }
}

}  // namespace tarnu
