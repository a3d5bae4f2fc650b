#include "search/kdtree.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "parallel/chunked_reduction.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"
#include "geometry/float_bounds.hpp"

namespace tarnu {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Clouds from this size on are built on the worker pool; below it the
// passes cost more than they save. On a pool of several workers, whose
// caller runs a share of every pass, they pay from a few thousand points.
constexpr std::size_t POOLED_BUILD_MIN = 65536;
constexpr std::size_t POOLED_BUILD_MIN_SEVERAL_WORKERS = 4096;
// The pooled build hands out subtrees of at most n / (TASKS_PER_WORKER ×
// workers) points, and none smaller than MIN_TASK_POINTS, so that uneven
// subtrees still spread over the workers.
constexpr std::size_t TASKS_PER_WORKER = 8;
constexpr std::size_t MIN_TASK_POINTS = 2048;

// body(i) for i = 0 … n−1: on the worker pool for a pooled build, else on
// the calling thread in order.
template <class Body>
void for_each_index(bool pooled, std::size_t n, Body&& body) {
    if (pooled) {
        parallel_for(n, ELEMENTWISE_GRAIN, body);
    } else {
        for (std::size_t i = 0; i < n; ++i) body(i);
    }
}

// A median split keeps both halves within one point of each other, so a tree
// over fewer than 2^32 points is at most about 29 split levels deep. The
// searches keep one pending far child per level on a fixed stack.
constexpr int MAX_DEPTH = 64;

// squared_distance with the query's coordinates apart, as the searches hold them.
inline double squared_distance(const Point3& p, double qx, double qy, double qz) {
    return squared_distance(p, Point3{qx, qy, qz});
}

}  // namespace

// The ranking of both searches. A search meets the points in one fixed
// order: at a split node the side of the query first, a query on the plane
// counting as on the right side; within a leaf by tree position. Points rank
// by squared distance, and of equal distances the one met first ranks first.
// Every result keeps the points that rank first, and the search prunes by
// the same rule. (A named namespace: with internal linkage the compiler
// inlines the comparator into the k-best selection differently, a few per
// cent slower.)
namespace ranking {

// diff: the query's coordinate on the split axis less the split.
constexpr bool left_side_first(double diff) { return diff < 0.0; }

struct Rank {
    double sq_dist;
    std::uint64_t arrival;  // place in the order the search meets the points
};
// a and b: Ranks, or any records with the same two fields.
template <class A, class B>
constexpr bool ranks_before(const A& a, const B& b) {
    return a.sq_dist < b.sq_dist || (a.sq_dist == b.sq_dist && a.arrival < b.arrival);
}

// A point just met at squared distance d against one already held at
// `held`: it arrived later, so it ranks first exactly when strictly nearer.
constexpr bool newcomer_ranks_before(double d, double held) { return held > d; }
static_assert(newcomer_ranks_before(1.0, 2.0) == ranks_before(Rank{1.0, 1}, Rank{2.0, 0}));
static_assert(newcomer_ranks_before(2.0, 2.0) == ranks_before(Rank{2.0, 1}, Rank{2.0, 0}));
static_assert(newcomer_ranks_before(3.0, 2.0) == ranks_before(Rank{3.0, 1}, Rank{2.0, 0}));

}  // namespace ranking

using ranking::left_side_first;
using ranking::newcomer_ranks_before;
using ranking::ranks_before;

namespace {

// The tree's coordinate columns: x of every tree position, then y, then z.
struct LeafColumns {
    const double* base = nullptr;
    std::size_t n = 0;
    const double* x() const { return base; }
    const double* y() const { return base + n; }
    const double* z() const { return base + 2 * n; }
};

// A coordinate of a query read by a load of its own. Callers have just
// stored the query as three separate doubles; a wider load spanning two of
// them cannot take its data from the pending stores and waits until they
// reach the cache (in profiles, a stall at the start of every search).
inline double load_alone(const double& v) { return *static_cast<const volatile double*>(&v); }

struct PendingNode {
    std::uint32_t node;
    double bound;  // lower bound of the squared distance to its points
};

// A lower bound of squared_distance over every point of a box. Each offset
// from the query to the box is at most the matching coordinate difference
// of any point inside, and rounding, squaring and adding are monotone, so
// the bound holds in floating point too: a subtree whose box bound is not
// below the best distance found cannot hold a strictly closer point.
inline double box_distance(const float lo[3], const float hi[3], const double q[3]) {
    double o[3];
    for (int a = 0; a < 3; ++a) {
        const double l = lo[a], h = hi[a];
        o[a] = q[a] < l ? l - q[a] : (q[a] > h ? q[a] - h : 0.0);
    }
    return (o[0] * o[0] + o[1] * o[1]) + o[2] * o[2];
}

// Entries are moved as two 16-byte halves. Copying them field by field
// instead makes a following 16-byte load of the same record wait for two
// separate 8-byte stores, which stalls the selection loops.
using Half = double __attribute__((vector_size(16)));

template <class Entry>
inline void swap_entries(Entry* a, Entry* b) {
    static_assert(sizeof(Entry) == 32);
    Half a0, a1, b0, b1;
    std::memcpy(&a0, a, 16);
    std::memcpy(&a1, reinterpret_cast<char*>(a) + 16, 16);
    std::memcpy(&b0, b, 16);
    std::memcpy(&b1, reinterpret_cast<char*>(b) + 16, 16);
    std::memcpy(a, &b0, 16);
    std::memcpy(reinterpret_cast<char*>(a) + 16, &b1, 16);
    std::memcpy(b, &a0, 16);
    std::memcpy(reinterpret_cast<char*>(b) + 16, &a1, 16);
}

template <int Axis, class Entry>
inline double key_of(const Entry& e) {
    if constexpr (Axis == 0) return e.x;
    else if constexpr (Axis == 1) return e.y;
    else return e.z;
}

// Below this length a range is finished by insertion sort.
constexpr std::ptrdiff_t SELECT_SMALL = 16;

// In-place selection by the plain less-than of one coordinate: afterwards
// a[nth] holds the entry of rank nth, nothing before it is greater and
// nothing after it smaller. Quickselect with a branch-free partition (every
// step swaps, the write position advances only past smaller keys), which
// avoids the mispredicted branches that dominate selection on random
// coordinates. A partition that leaves fewer than 1/16 of the range on its
// smaller side sweeps the keys equal to the pivot next to it, so that long
// runs of equal coordinates cannot make the loop quadratic. It draws no
// random pivots, so the order it leaves depends on the input alone and the
// same cloud always gives the same tree. Past 64 rounds (never reached in
// practice) it hands the rest to the standard library's nth_element: that
// order is still fixed by the input, but by the library's algorithm rather
// than by this one, so it may differ between standard libraries.
template <int Axis, class Entry>
void select_nth(std::span<Entry> a, std::size_t nth) {
    std::ptrdiff_t lo = 0;
    std::ptrdiff_t hi = static_cast<std::ptrdiff_t>(a.size());
    const auto target = static_cast<std::ptrdiff_t>(nth);
    Entry* const v = a.data();
    int rounds = 0;
    while (hi - lo > SELECT_SMALL) {
        if (++rounds > 64) {
            // Not reached in practice; bounds the worst case. Selects on
            // (key, position) pairs with the library's introselect and then
            // moves the records into the selected order.
            std::vector<std::pair<double, std::ptrdiff_t>> keys;
            keys.reserve(static_cast<std::size_t>(hi - lo));
            for (std::ptrdiff_t j = lo; j < hi; ++j) keys.emplace_back(key_of<Axis>(v[j]), j);
            std::nth_element(keys.begin(), keys.begin() + (target - lo), keys.end(),
                             [](const auto& x, const auto& y) { return x.first < y.first; });
            std::vector<Entry> moved;
            moved.reserve(keys.size());
            for (const auto& kp : keys) moved.push_back(v[kp.second]);
            std::copy(moved.begin(), moved.end(), v + lo);
            return;
        }
        const std::ptrdiff_t len = hi - lo;
        // Pivot: median of three (of three medians of three on long ranges),
        // moved to the last position.
        auto median3 = [&](std::ptrdiff_t i, std::ptrdiff_t j, std::ptrdiff_t k) {
            const double ki = key_of<Axis>(v[i]), kj = key_of<Axis>(v[j]), kk = key_of<Axis>(v[k]);
            if (ki < kj) {
                if (kj < kk) return j;
                return ki < kk ? k : i;
            }
            if (ki < kk) return i;
            return kj < kk ? k : j;
        };
        const std::ptrdiff_t m = lo + len / 2;
        std::ptrdiff_t piv;
        if (len > 512) {
            const std::ptrdiff_t step = len / 8;
            const std::ptrdiff_t a1 = median3(lo, lo + step, lo + 2 * step);
            const std::ptrdiff_t a2 = median3(m - step, m, m + step);
            const std::ptrdiff_t a3 = median3(hi - 1 - 2 * step, hi - 1 - step, hi - 1);
            piv = median3(a1, a2, a3);
        } else {
            piv = median3(lo, m, hi - 1);
        }
        std::swap(v[piv], v[hi - 1]);
        const double p = key_of<Axis>(v[hi - 1]);

        std::ptrdiff_t i = lo;
        for (std::ptrdiff_t j = lo; j < hi - 1; ++j) {
            const bool smaller = key_of<Axis>(v[j]) < p;
            swap_entries(v + i, v + j);
            i += smaller;
        }
        std::swap(v[i], v[hi - 1]);
        // Now [lo, i) < p, v[i] = p, (i, hi) >= p.
        if (target == i) return;
        if (target < i) {
            hi = i;
            continue;
        }
        const std::ptrdiff_t smaller_count = i - lo;
        lo = i + 1;
        if (smaller_count * 16 < len) {
            // Few keys were smaller: gather the keys equal to p at the front
            // of the rest; if the target falls among them it is done.
            std::ptrdiff_t e = lo;
            for (std::ptrdiff_t j = lo; j < hi; ++j) {
                const bool equal = !(p < key_of<Axis>(v[j]));
                swap_entries(v + e, v + j);
                e += equal;
            }
            if (target < e) return;
            lo = e;
        }
    }
    // Insertion sort of the short remaining range.
    for (std::ptrdiff_t j = lo + 1; j < hi; ++j) {
        const Entry t = v[j];
        const double key = key_of<Axis>(t);
        std::ptrdiff_t k = j;
        while (k > lo && key < key_of<Axis>(v[k - 1])) {
            v[k] = v[k - 1];
            --k;
        }
        v[k] = t;
    }
}

}  // namespace

KnnBuffer::KnnBuffer(std::uint64_t k) {
    if (k == 0) internal_fault("assertion failed: k > 0");
    sq_dists.assign(k, INF);
    cloud_indices.assign(k, 0);
    count = 0;
    if (k > KdTree::KNN_SORTED_MAX) pool_.resize(2 * k);
}

KdTree::KdTree(std::span<const Point3> cloud) {
    const std::size_t n = cloud.size();
    build(cloud, n >= POOLED_BUILD_MIN || (n >= POOLED_BUILD_MIN_SEVERAL_WORKERS && worker_count() > 1));
}

KdTree::KdTree(std::span<const Point3> cloud, SerialBuild) { build(cloud, false); }

void KdTree::build(std::span<const Point3> cloud, bool pooled) {
    if (cloud.empty()) internal_fault("k-d tree needs at least one point");
    if (cloud.size() > std::numeric_limits<std::uint32_t>::max()) {
        internal_fault("k-d tree holds fewer than 2^32 points");
    }
    const std::size_t n = cloud.size();

    // Not zeroed: every entry is written by the fill below, on the pool
    // for a pooled build, so that the pages are first touched in parallel.
    const std::unique_ptr<BuildEntry[]> work_entries(new BuildEntry[n]);
    const std::span<BuildEntry> work(work_entries.get(), n);
    auto fill_entry = [&](std::size_t i) {
        work[i] = BuildEntry{cloud[i].x, cloud[i].y, cloud[i].z, i};
    };
    for_each_index(pooled, n, fill_entry);

    nodes_.reserve(n / 8 + 1);
    boxes_.reserve(n / 8 + 1);
    if (pooled) {
        build_pooled(work);
    } else {
        build_node(nodes_, boxes_, work, 0);
    }

    search_.resize(nodes_.size());
    auto make_search_node = [&](std::size_t i) {
        const KdNode& nd = nodes_[i];
        const BoundingBox& box = boxes_[i];
        SearchNode& sn = search_[i];
        sn.split = nd.split;
        sn.right_or_start = nd.right_or_start;
        sn.end = nd.end;
        sn.kind = nd.kind;
        for (int a = 0; a < 3; ++a) {
            sn.lo[a] = float_below(box.lo[a]);
            sn.hi[a] = float_above(box.hi[a]);
        }
    };
    for_each_index(pooled, nodes_.size(), make_search_node);
    boxes_.clear();
    boxes_.shrink_to_fit();

    points_.resize(n);
    cloud_indices_.resize(n);
    auto store_point = [&](std::size_t p) {
        points_[p] = Point3{work[p].x, work[p].y, work[p].z};
        cloud_indices_[p] = static_cast<std::uint32_t>(work[p].index);
    };
    for_each_index(pooled, n, store_point);
    columns_.resize(3 * n);
    auto store_columns = [&](std::size_t p) {
        columns_[p] = work[p].x;
        columns_[n + p] = work[p].y;
        columns_[2 * n + p] = work[p].z;
    };
    for_each_index(pooled, n, store_columns);
}

KdTree::NodeRecord KdTree::split_node(std::span<BuildEntry> slice, std::uint32_t start,
                                      const BoundingBox& box) {
    const auto count = static_cast<std::uint32_t>(slice.size());
    if (count <= LEAF_SIZE) return NodeRecord{KdNode{0.0, start, start + count, LEAF_KIND}, box};

    // Widest axis; strict comparisons keep the lower axis on ties.
    const double ext[3] = {box.hi[0] - box.lo[0], box.hi[1] - box.lo[1], box.hi[2] - box.lo[2]};
    std::uint8_t axis = 0;
    if (ext[1] > ext[0]) axis = 1;
    if (ext[2] > ext[axis]) axis = 2;

    // All points coincide on the widest axis, hence everywhere: one leaf.
    if (!(box.hi[axis] > box.lo[axis])) {
        return NodeRecord{KdNode{0.0, start, start + count, LEAF_KIND}, box};
    }

    const std::uint32_t mid = count / 2;
    switch (axis) {
        case 0: select_nth<0>(slice, mid); break;
        case 1: select_nth<1>(slice, mid); break;
        default: select_nth<2>(slice, mid); break;
    }
    const BuildEntry& median_entry = slice[mid];
    const double split = axis == 0 ? median_entry.x : (axis == 1 ? median_entry.y : median_entry.z);
    return NodeRecord{KdNode{split, 0, 0, axis}, box};
}

std::uint32_t KdTree::build_node(std::vector<KdNode>& nodes, std::vector<BoundingBox>& boxes,
                                 std::span<BuildEntry> slice, std::uint32_t start) {
    const auto self = static_cast<std::uint32_t>(nodes.size());
    const NodeRecord rec = make_node(slice, start);
    nodes.push_back(rec.node);
    boxes.push_back(rec.box);
    if (rec.node.kind == LEAF_KIND) return self;

    const std::size_t mid = slice.size() / 2;
    build_node(nodes, boxes, slice.first(mid), start);
    const std::uint32_t right =
        build_node(nodes, boxes, slice.subspan(mid), start + static_cast<std::uint32_t>(mid));
    nodes[self].right_or_start = right;
    return self;
}

// The pooled build does the work of the recursion in another order and lays
// the nodes out exactly as the recursion would. Every node depends only on
// its own slice, and the slices of different nodes of one level are
// disjoint, so:
//  1. the upper levels are decided one level at a time, the nodes of a level
//     in one parallel pass;
//  2. a child of at most `task_points` points becomes a task: a subtree
//     built by the plain recursion into its own node sequence, all tasks in
//     one parallel pass;
//  3. the upper nodes and the tasks are placed in pre-order, and each task's
//     sequence is copied to its place, its right-child indices moved by the
//     place's offset. Leaf positions are absolute already.
void KdTree::build_pooled(std::span<BuildEntry> work) {
    const std::size_t n = work.size();
    const std::size_t workers = std::max<std::size_t>(worker_count(), 1);
    const std::size_t task_points = std::max(n / (TASKS_PER_WORKER * workers), MIN_TASK_POINTS);

    // A child reference of an upper node: the index of an upper node, or of
    // a task with TASK_BIT set.
    constexpr std::uint32_t TASK_BIT = std::uint32_t{1} << 31;
    constexpr std::uint32_t NO_PARENT = std::numeric_limits<std::uint32_t>::max();
    struct UpperNode {
        NodeRecord rec;
        std::uint32_t child[2];
        std::uint32_t index;  // its place in nodes_
    };
    struct Pending {
        std::uint32_t start;
        std::uint32_t count;
        std::uint32_t parent;
        std::uint32_t side;
    };
    struct Task {
        std::uint32_t start;
        std::uint32_t count;
        std::uint32_t base = 0;  // its root's place in nodes_
        std::vector<KdNode> nodes;
        std::vector<BoundingBox> boxes;
    };

    std::vector<UpperNode> upper;
    std::vector<Task> tasks;
    std::vector<Pending> level{Pending{0, static_cast<std::uint32_t>(n), NO_PARENT, 0}};
    std::vector<Pending> next_level;
    std::vector<NodeRecord> records;
    std::vector<ChunkRange> runs;
    while (!level.empty()) {
        records.resize(level.size());
        // With too few nodes to occupy the workers, their boxes are formed
        // first on the whole pool; then each node selects on a worker.
        std::vector<BoundingBox> level_boxes;
        if (level.size() < workers) {
            runs.clear();
            for (const Pending& item : level) runs.push_back(ChunkRange{item.start, item.start + item.count});
            level_boxes = bounding_boxes<BuildEntry>(work, runs);
        }
        run_parallel(level.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const std::span<BuildEntry> slice = work.subspan(level[i].start, level[i].count);
                records[i] = level_boxes.empty() ? make_node(slice, level[i].start)
                                                 : split_node(slice, level[i].start, level_boxes[i]);
            }
        });
        next_level.clear();
        for (std::size_t i = 0; i < level.size(); ++i) {
            const Pending& item = level[i];
            const auto id = static_cast<std::uint32_t>(upper.size());
            upper.push_back(UpperNode{records[i], {0, 0}, 0});
            if (item.parent != NO_PARENT) upper[item.parent].child[item.side] = id;
            if (records[i].node.kind == LEAF_KIND) continue;
            const std::uint32_t mid = item.count / 2;
            const Pending children[2] = {{item.start, mid, id, 0},
                                         {item.start + mid, item.count - mid, id, 1}};
            for (const Pending& c : children) {
                if (c.count > task_points) {
                    next_level.push_back(c);
                } else {
                    upper[id].child[c.side] = TASK_BIT | static_cast<std::uint32_t>(tasks.size());
                    tasks.push_back(Task{c.start, c.count, 0, {}, {}});
                }
            }
        }
        level.swap(next_level);
    }

    run_parallel(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            Task& task = tasks[t];
            task.nodes.reserve(task.count / 8 + 1);
            task.boxes.reserve(task.count / 8 + 1);
            build_node(task.nodes, task.boxes, work.subspan(task.start, task.count), task.start);
        }
    });

    // Places in pre-order: an upper node, its left subtree, its right subtree.
    std::uint32_t placed = 0;
    auto place = [&](auto& self, std::uint32_t ref) -> std::uint32_t {
        if (ref & TASK_BIT) {
            Task& task = tasks[ref & ~TASK_BIT];
            task.base = placed;
            placed += static_cast<std::uint32_t>(task.nodes.size());
            return task.base;
        }
        UpperNode& u = upper[ref];
        u.index = placed++;
        if (u.rec.node.kind != LEAF_KIND) {
            self(self, u.child[0]);
            u.rec.node.right_or_start = self(self, u.child[1]);
        }
        return u.index;
    };
    place(place, 0);

    nodes_.resize(placed);
    boxes_.resize(placed);
    for (const UpperNode& u : upper) {
        nodes_[u.index] = u.rec.node;
        boxes_[u.index] = u.rec.box;
    }
    run_parallel(tasks.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            Task& task = tasks[t];
            for (std::size_t j = 0; j < task.nodes.size(); ++j) {
                KdNode nd = task.nodes[j];
                if (nd.kind != LEAF_KIND) nd.right_or_start += task.base;
                nodes_[task.base + j] = nd;
                boxes_[task.base + j] = task.boxes[j];
            }
            std::vector<KdNode>().swap(task.nodes);
            std::vector<BoundingBox>().swap(task.boxes);
        }
    });
}

// Both searches are one traversal over a result that supplies the pruning
// bound: a subtree is searched only if a point at the subtree's lower bound of
// the squared distance, met now, would rank before that bound. The recursion
// "near child, then far child if it can still hold something closer" becomes a
// loop with an explicit stack of deferred far children. A far child is popped
// only after its near sibling's whole subtree has been searched, so its bound
// is tested against the state that subtree left, exactly as in the recursive
// order. Since that state only improves, a far child that fails the test when
// deferred is not pushed.
//
// A Result, taken by value and handed back so that its state can live in
// registers during the search, provides
//   double bound() const              no point at this squared distance or
//                                     beyond can change the result
//   void add(double d, std::uint32_t p)   a point met at tree position p
//   std::size_t capacity() const      how many points it keeps (1 or k)
//   static constexpr bool BOX_PRUNING  whether a far child is also tested
//                                     by its bounding box (SearchNode only)
// and may provide
//   void count_node()                 called for every node entered
//   void skip(double b)               a subtree (or the rest of a leaf of
//                                     coincident points) left unsearched,
//                                     b a lower bound of its points' squared
//                                     distances as squared_distance forms
//                                     them
template <class Node, class Result>
Result KdTree::search(const Node* nodes, const Point3& query, Result result) const {
    const double q[3] = {load_alone(query.x), load_alone(query.y), load_alone(query.z)};
    const Point3* const pts = points_.data();

    PendingNode stack[MAX_DEPTH];
    int top = 0;
    std::uint32_t node = 0;
    for (;;) {
        const Node* nd = nodes + node;
        while (nd->kind != LEAF_KIND) {
            if constexpr (requires { result.count_node(); }) result.count_node();
            const double diff = q[nd->kind] - nd->split;
            const double bound = diff * diff;
            std::uint32_t near_child = node + 1;
            std::uint32_t far_child = nd->right_or_start;
            if (!left_side_first(diff)) std::swap(near_child, far_child);
            if (newcomer_ranks_before(bound, result.bound())) {
                if constexpr (Result::BOX_PRUNING) {
                    const Node& far = nodes[far_child];
                    const double far_bound = box_distance(far.lo, far.hi, q);
                    if (newcomer_ranks_before(far_bound, result.bound())) {
                        stack[top++] = PendingNode{far_child, far_bound};
                    } else if constexpr (requires { result.skip(0.0); }) {
                        result.skip(far_bound);
                    }
                } else {
                    stack[top++] = PendingNode{far_child, bound};
                }
            } else if constexpr (requires { result.skip(0.0); }) {
                result.skip(bound);
            }
            node = near_child;
            nd = nodes + node;
        }

        if constexpr (requires { result.count_node(); }) result.count_node();
        // A leaf above LEAF_SIZE holds coincident points, all at one
        // distance, so they rank in tree order: only the first `capacity`
        // of them can be kept.
        const std::uint32_t begin = nd->right_or_start;
        std::uint32_t end = nd->end;
        if (end - begin > LEAF_SIZE && end - begin > result.capacity()) {
            end = begin + static_cast<std::uint32_t>(result.capacity());
            // The points left unread lie where the first one does.
            if constexpr (requires { result.skip(0.0); }) result.skip(squared_distance(pts[begin], q[0], q[1], q[2]));
        }
        if constexpr (requires { result.add_leaf(LeafColumns{}, 0u, 0u, q); }) {
            result.add_leaf(LeafColumns{columns_.data(), size()}, begin, end - begin, q);
        } else {
            for (std::uint32_t p = begin; p < end; ++p) result.add(squared_distance(pts[p], q[0], q[1], q[2]), p);
        }

        for (;;) {
            if (top == 0) return result;
            --top;
            if (newcomer_ranks_before(stack[top].bound, result.bound())) {
                node = stack[top].node;
                break;
            }
            if constexpr (requires { result.skip(0.0); }) result.skip(stack[top].bound);
        }
    }
}

namespace {

// The squared distances of a leaf's `count` points (1 … LEAF_SIZE, from
// tree position `begin`) to q, into d[0 … count), and the least of them. They
// are formed side by side, two at a time, from the coordinate columns, by the
// same operations as squared_distance, and their minimum is found without the
// chain of dependent comparisons that one point at a time makes.
inline double leaf_distances(LeafColumns c, std::uint32_t begin, std::uint32_t count, const double q[3],
                             double* d) {
    using Pair = double __attribute__((vector_size(16)));
    const Pair qx = {q[0], q[0]}, qy = {q[1], q[1]}, qz = {q[2], q[2]};
    const double* xs = c.x() + begin;
    const double* ys = c.y() + begin;
    const double* zs = c.z() + begin;
    Pair m = {INF, INF};
    std::uint32_t j = 0;
    for (; j + 1 < count; j += 2) {
        Pair x, y, z;
        std::memcpy(&x, xs + j, sizeof x);
        std::memcpy(&y, ys + j, sizeof y);
        std::memcpy(&z, zs + j, sizeof z);
        const Pair dx = x - qx, dy = y - qy, dz = z - qz;
        const Pair dd = (dx * dx + dy * dy) + dz * dz;
        std::memcpy(d + j, &dd, sizeof dd);
        m = dd < m ? dd : m;
    }
    double least = m[1] < m[0] ? m[1] : m[0];
    if (j < count) {
        const double dl = squared_distance(Point3{xs[j], ys[j], zs[j]}, q[0], q[1], q[2]);
        d[j] = dl;
        least = dl < least ? dl : least;
    }
    return least;
}

// The nearest point: the one that ranks first. Far children are tested by
// their boxes as well: far queries, which registration makes many of, are
// cut off much sooner.
class NearestResult {
public:
    static constexpr bool BOX_PRUNING = true;
    NearestResult() = default;
    // Held before the search: tree position p at a bound b, meaning that
    // the search is to find the points at distances below b (see seeded()).
    NearestResult(double b, std::uint32_t p) : best_(b), position_(p) {}
    double bound() const { return best_; }
    std::size_t capacity() const { return 1; }
    void add(double d, std::uint32_t p) {
        if (newcomer_ranks_before(d, best_)) {
            best_ = d;
            position_ = p;
        }
    }
    // The points of a leaf, `count` of them (1 … LEAF_SIZE) from tree
    // position `begin`: what add() for each in turn leaves, which is the
    // first of them at the leaf's smallest distance, if that is below the
    // best so far (leaf_distances).
    void add_leaf(LeafColumns c, std::uint32_t begin, std::uint32_t count, const double q[3]) {
        alignas(16) double d[LEAF_SIZE];
        const double least = leaf_distances(c, begin, count, q, d);
        if (!newcomer_ranks_before(least, best_)) return;
        std::uint32_t j = 0;
        while (!(d[j] == least)) ++j;
        best_ = least;
        position_ = begin + j;
    }
    double sq_dist() const { return best_; }
    std::uint32_t position() const { return position_; }

private:
    double best_ = INF;
    std::uint32_t position_ = 0;
};

// NearestResult that also counts what the search did.
class CountingNearest : public NearestResult {
public:
    CountingNearest(const NearestResult& start, SearchCounts& counts) : NearestResult(start), counts_(&counts) {}
    void count_node() { ++counts_->nodes; }
    void add_leaf(LeafColumns c, std::uint32_t begin, std::uint32_t count, const double q[3]) {
        counts_->points += count;
        NearestResult::add_leaf(c, begin, count, q);
    }

private:
    SearchCounts* counts_;
};

// The start of a search seeded with the point at tree position `seed`, whose
// squared distance to the query is d (as squared_distance forms it, so it is
// the distance the search would form for that point).
//
// The search from the plain start (+inf, position 0) returns the point that
// ranks first among all points, ranked by (squared distance, order met) in
// its one fixed visiting order. Started instead from any bound b, it returns
// the point that ranks first among the points below b, provided one exists:
// such a point h is never pruned away, since every bound a subtree is tested
// against is b or the distance of a point met before h, which ranks after h
// and so is strictly farther (a lower bound of h's subtree is at most d(h)); h
// then replaces whatever is held, and nothing met after h is strictly nearer.
// With b the next double above d, the points below b are those at d or
// nearer; the seed is one of them (or, in a leaf of coincident points, the
// first of them, read in its place), so the set is never empty, and the point
// ranking first in it is the point ranking first overall, whose distance is
// at most d. Equal distances are met in the same order and decided by the
// same strict comparisons, so the tie rule is the same. An infinite (or NaN)
// d leaves the plain start, so an overflowing query still gets position 0.
NearestResult seeded(double d, std::uint32_t seed) {
    if (!(d < INF)) return NearestResult{};
    // A squared distance is +0 or positive, so the next double above it is
    // the one whose bits, read as an integer, are one more (the next above
    // the largest finite double is +inf).
    return NearestResult(std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + 1), seed);
}

// The start of a search for `query` seeded with tree position `seed` of
// `points` (checked).
NearestResult seeded_at(const std::vector<Point3>& points, const Point3& query, std::uint32_t seed) {
    check_index(seed, points.size());
    return seeded(squared_distance(points[seed], query.x, query.y, query.z), seed);
}

// The nearest point as NearestResult finds it, with a lower bound kept of
// the squared distance of every point that is not the hit: the least
// distance of the points met and not kept (an earlier best included) and of
// the bounds of the subtrees left unsearched. Counting: also count what the
// search did.
template <bool Counting>
class ApartNearest {
public:
    static constexpr bool BOX_PRUNING = true;
    ApartNearest(const NearestResult& start, SearchCounts* counts)
        : best_(start.sq_dist()), position_(start.position()), counts_(counts) {}
    double bound() const { return best_; }
    std::size_t capacity() const { return 1; }
    void count_node()
        requires Counting
    {
        ++counts_->nodes;
    }
    void add(double d, std::uint32_t p) {
        if (newcomer_ranks_before(d, best_)) {
            keep(d, p);
        } else {
            lower_others(d);
        }
    }
    // As NearestResult::add_leaf, with the least distance of the leaf's other
    // points noted as well.
    void add_leaf(LeafColumns c, std::uint32_t begin, std::uint32_t count, const double q[3]) {
        if constexpr (Counting) counts_->points += count;
        alignas(16) double d[LEAF_SIZE];
        const double least = leaf_distances(c, begin, count, q, d);
        if (!newcomer_ranks_before(least, best_)) {
            lower_others(least);
            return;
        }
        std::uint32_t j = 0;
        while (!(d[j] == least)) ++j;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i != j) lower_others(d[i]);
        }
        keep(least, begin + j);
    }
    void skip(double b) { lower_others(b); }
    double sq_dist() const { return best_; }
    std::uint32_t position() const { return position_; }
    double others() const { return others_; }

private:
    void lower_others(double d) { others_ = d < others_ ? d : others_; }
    void keep(double d, std::uint32_t p) {
        if (met_) lower_others(best_);
        met_ = true;
        best_ = d;
        position_ = p;
    }

    double best_;
    std::uint32_t position_;
    SearchCounts* counts_;
    double others_ = INF;
    bool met_ = false;  // best_ is the distance of a point met, not a seed's bound
};

}  // namespace

NearestHit KdTree::nearest_apart(const Point3& query, std::uint32_t seed, double& others,
                                 SearchCounts* counts) const {
    const NearestResult start = seeded_at(points_, query, seed);
    const auto hit = [&](const auto& best) {
        others = best.others();
        return NearestHit{points_[best.position()], best.sq_dist(), best.position()};
    };
    if (counts == nullptr) return hit(search(search_.data(), query, ApartNearest<false>(start, nullptr)));
    ++counts->points;
    return hit(search(search_.data(), query, ApartNearest<true>(start, counts)));
}

template <class Result>
NearestHit KdTree::nearest_from(const Point3& query, Result result) const {
    const Result best = search(search_.data(), query, result);
    const std::uint32_t p = best.position();
    return NearestHit{points_[p], best.sq_dist(), p};
}

NearestHit KdTree::nearest(const Point3& query) const {
    return nearest_from(query, NearestResult{});
}

NearestHit KdTree::nearest(const Point3& query, std::uint32_t seed) const {
    return nearest_from(query, seeded_at(points_, query, seed));
}

NearestHit KdTree::nearest_counted(const Point3& query, const std::uint32_t* seed, SearchCounts& counts) const {
    NearestResult start;
    if (seed != nullptr) {
        ++counts.points;
        start = seeded_at(points_, query, *seed);
    }
    return nearest_from(query, CountingNearest(start, counts));
}

namespace {

// The k-best buffer kept sorted by rank through insertion: a newcomer goes
// after every entry it does not rank before, and a full buffer refuses a
// newcomer that does not rank before its last entry.
class SortedBest {
public:
    // The k-nearest queries start at points of the cloud, where the box
    // bound rarely prunes more than the split distance does.
    static constexpr bool BOX_PRUNING = false;

    SortedBest(KnnBuffer& b, const std::uint32_t* ids)
        : k_(b.k()), sd_(b.sq_dists.data()), ci_(b.cloud_indices.data()), ids_(ids), count_(b.count), buffer_(b) {
        worst_ = count_ == k_ ? sd_[k_ - 1] : INF;
    }
    std::size_t capacity() const { return k_; }
    double bound() const { return worst_; }
    void add(double d, std::uint32_t p) {
        // Refused unless it ranks before the last entry. Written as d >= last,
        // which for any d but NaN is !newcomer_ranks_before(d, last), so that
        // a NaN distance is handled as it always was.
        if (count_ == k_ && d >= sd_[k_ - 1]) return;
        std::size_t pos = count_ < k_ - 1 ? count_ : k_ - 1;
        while (pos > 0 && newcomer_ranks_before(d, sd_[pos - 1])) {
            sd_[pos] = sd_[pos - 1];
            ci_[pos] = ci_[pos - 1];
            --pos;
        }
        sd_[pos] = d;
        ci_[pos] = ids_[p];
        if (count_ < k_) ++count_;
        if (count_ == k_) worst_ = sd_[k_ - 1];
    }
    void finish() { buffer_.count = count_; }

private:
    std::size_t k_;
    double* sd_;
    std::uint32_t* ci_;
    const std::uint32_t* ids_;
    std::size_t count_;
    KnnBuffer& buffer_;
    double worst_;
};

}  // namespace

// The same k best as SortedBest, in the same order: the k candidates that rank
// first, arrival being the order they were met in. Candidates are appended to a
// pool of up to 2k; a full pool is cut back to its k first by selection, and
// the k-th of those bounds what is taken next and which subtrees are searched.
// That bound is never below the one a sorted buffer would have (it is the k-th
// of fewer candidates), so every candidate that the sorted buffer would keep is
// kept here too, and every extra one ranks behind the k best: a point skipped
// by the sorted buffer lies at or beyond its k-th distance and arrives after
// every kept point at that distance. So the same k come out, each costing O(1)
// amortised instead of O(k).
class KdTree::PooledBest {
public:
    using Candidate = KnnBuffer::Candidate;
    static constexpr bool BOX_PRUNING = false;

    PooledBest(KnnBuffer& b, const std::uint32_t* ids)
        : k_(b.k()), pool_(b.pool_.data()), ids_(ids), count_(b.count), buffer_(b) {
        // Entries already in the buffer are sorted and came first.
        for (std::size_t j = 0; j < count_; ++j) pool_[j] = Candidate{b.sq_dists[j], j, b.cloud_indices[j]};
        arrival_ = count_;
        if (count_ == k_) bound_ = pool_[k_ - 1].sq_dist;
    }
    std::size_t capacity() const { return k_; }
    double bound() const { return bound_; }
    void add(double d, std::uint32_t p) {
        // Refused unless it ranks before the k-th, which was met earlier.
        if (count_ >= k_ && !newcomer_ranks_before(d, bound_)) return;
        pool_[count_++] = Candidate{d, arrival_++, ids_[p]};
        if (count_ == k_) {
            double worst = pool_[0].sq_dist;
            for (std::size_t j = 1; j < k_; ++j) worst = pool_[j].sq_dist > worst ? pool_[j].sq_dist : worst;
            bound_ = worst;
        } else if (count_ == 2 * k_) {
            keep_k_smallest();
        }
    }
    void finish() {
        if (count_ > k_) keep_k_smallest();
        std::sort(pool_, pool_ + count_, ranks_before<Candidate, Candidate>);
        for (std::size_t j = 0; j < count_; ++j) {
            buffer_.sq_dists[j] = pool_[j].sq_dist;
            buffer_.cloud_indices[j] = pool_[j].cloud_index;
        }
        buffer_.count = count_;
    }

private:
    void keep_k_smallest() {
        std::nth_element(pool_, pool_ + (k_ - 1), pool_ + count_, ranks_before<Candidate, Candidate>);
        count_ = k_;
        bound_ = pool_[k_ - 1].sq_dist;
    }

    std::size_t k_;
    Candidate* pool_;
    const std::uint32_t* ids_;
    std::size_t count_;
    std::uint64_t arrival_ = 0;
    KnnBuffer& buffer_;
    double bound_ = INF;
};

void KdTree::knn(const Point3& query, KnnBuffer& buffer) const {
    if (buffer.k() <= KNN_SORTED_MAX) {
        search(nodes_.data(), query, SortedBest(buffer, cloud_indices_.data())).finish();
    } else {
        search(nodes_.data(), query, PooledBest(buffer, cloud_indices_.data())).finish();
    }
}

}  // namespace tarnu
