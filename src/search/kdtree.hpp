// Bucketed, median-split k-d tree with exact nearest and k-nearest queries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "records/point.hpp"

namespace tarnu {

inline constexpr std::uint32_t LEAF_SIZE = 16;
// The kind of a leaf; a split node's kind is its axis, 0, 1 or 2.
inline constexpr std::uint8_t LEAF_KIND = 3;

struct KdNode {
    double split = 0.0;               // split node: the splitting coordinate; leaf: 0.0
    std::uint32_t right_or_start = 0;  // split node: right child; leaf: first tree position
    std::uint32_t end = 0;             // split node: 0; leaf: one past the last position
    std::uint8_t kind = LEAF_KIND;     // split axis or LEAF_KIND
};

// The squared distance both searches form between a point and a query: x and
// y first, then z, each square the difference times itself.
inline double squared_distance(const Point3& p, const Point3& q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

struct NearestHit {
    Point3 point;
    double sq_dist = 0.0;
    std::uint32_t tree_position = 0;  // where the point lies in points(); cloud_indices() maps it back
};

// Result buffer of KdTree::knn for a fixed k; reused by every query of one
// piece of a parallel loop. Callers set `count` to 0 before each query.
struct KnnBuffer {
    std::vector<double> sq_dists;
    std::vector<std::uint32_t> cloud_indices;
    std::size_t count = 0;

    explicit KnnBuffer(std::uint64_t k);  // k ≥ 1
    std::size_t k() const { return sq_dists.size(); }

private:
    friend class KdTree;

    // For large k a query collects its candidates here, 2k at most, and
    // keeps the k first in the ranking of the searches, so that each
    // candidate costs O(1) amortised instead of the O(k) of a sorted
    // insertion. Arrival is the candidate's place in the traversal.
    struct Candidate {
        double sq_dist;
        std::uint64_t arrival;
        std::uint32_t cloud_index;
    };
    std::vector<Candidate> pool_;  // empty while k is small
};

// What one search did: the nodes it entered (split nodes and leaves) and the
// points whose distance it formed. For benchmarks and tests of the search.
struct SearchCounts {
    std::uint64_t nodes = 0;
    std::uint64_t points = 0;
};

struct KdTreeTestAccess;

class KdTree {
public:
    // Builds the tree over a copy of `cloud` (at least one point). Large
    // clouds are built on the worker pool; the tree is the same as the one
    // built on the calling thread alone, for any number of workers.
    explicit KdTree(std::span<const Point3> cloud);

    // Builds on the calling thread alone, whatever the cloud's size. Gives
    // the same tree; kept as the reference the pooled build is checked by.
    struct SerialBuild {};
    KdTree(std::span<const Point3> cloud, SerialBuild);

    NearestHit nearest(const Point3& query) const;
    // The same hit as nearest(query), bit for bit and under the same tie
    // rule, for any `seed` (a tree position). The seed's distance bounds the
    // search from the start, so a seed near the query (the hit of a nearby
    // query, or of this query under a transform a little different) saves
    // most of the search.
    NearestHit nearest(const Point3& query, std::uint32_t seed) const;
    // nearest(query) (no seed) or nearest(query, *seed), adding what the
    // search did to `counts`.
    NearestHit nearest_counted(const Point3& query, const std::uint32_t* seed, SearchCounts& counts) const;
    // nearest(query, seed), and `others` set to a lower bound of the
    // squared distance, as squared_distance forms it, from the query to every
    // point but the hit (+inf when there is none): the least of those of the
    // points the search met and of the bounds of the subtrees it left. So the
    // hit stays the nearest point of any query that moves less than half the
    // gap between its distance and the square root of `others`.
    NearestHit nearest_apart(const Point3& query, std::uint32_t seed, double& others,
                             SearchCounts* counts = nullptr) const;
    void knn(const Point3& query, KnnBuffer& buffer) const;

    // Below this k the k-best buffer is kept sorted by insertion, which is
    // the fastest way for the small k of normals and spacing; above it the
    // candidates are collected and cut back by selection.
    static constexpr std::size_t KNN_SORTED_MAX = 128;

    std::size_t size() const { return points_.size(); }
    const std::vector<Point3>& points() const { return points_; }          // tree order
    const std::vector<std::uint32_t>& cloud_indices() const { return cloud_indices_; }
    const std::vector<KdNode>& nodes() const { return nodes_; }            // pre-order

private:
    friend struct KdTreeTestAccess;

    // Working record of the build: a point with its index in the caller's
    // cloud, so that selection moves both together without indirection. The
    // index is held in 64 bits so that the record is four equal words and
    // copies move it as two 16-byte halves; 32-byte alignment keeps every
    // record within one cache line.
    struct alignas(32) BuildEntry {
        double x;
        double y;
        double z;
        std::uint64_t index;
    };

    // The node layout of the nearest search: a node with its bounding box in
    // floats rounded outwards, so that one cache line gives the search the
    // split and the box that bounds the distance to every point below.
    struct SearchNode {
        double split;
        std::uint32_t right_or_start;
        std::uint32_t end;
        float lo[3];
        float hi[3];
        std::uint8_t kind;
    };

    // One node of the build, decided from its slice alone: a leaf, or a
    // split node (right child still 0) after the slice has been rearranged
    // around its median.
    struct NodeRecord {
        KdNode node;
        BoundingBox box;
    };

    class PooledBest;  // the k best of a large-k query
    template <class Result>
    NearestHit nearest_from(const Point3& query, Result result) const;
    // The one traversal of both searches; Result supplies the pruning bound.
    template <class Node, class Result>
    Result search(const Node* nodes, const Point3& query, Result result) const;

    void build(std::span<const Point3> cloud, bool pooled);
    void build_pooled(std::span<BuildEntry> work);
    static NodeRecord split_node(std::span<BuildEntry> slice, std::uint32_t start, const BoundingBox& box);
    static NodeRecord make_node(std::span<BuildEntry> slice, std::uint32_t start) {
        return split_node(slice, start, bounding_box<BuildEntry>(slice));
    }
    // Appends the subtree over `slice` to `nodes` / `boxes` (node indices
    // relative to those sequences, tree positions absolute) and returns the
    // index of its root.
    static std::uint32_t build_node(std::vector<KdNode>& nodes, std::vector<BoundingBox>& boxes,
                                    std::span<BuildEntry> slice, std::uint32_t start);

    std::vector<Point3> points_;
    // The points by coordinate (every x in tree order, then every y, then
    // every z), so that a leaf's scan loads its points' coordinates side by side.
    std::vector<double> columns_;
    std::vector<std::uint32_t> cloud_indices_;
    std::vector<KdNode> nodes_;
    std::vector<BoundingBox> boxes_;  // build only
    std::vector<SearchNode> search_;
};

}  // namespace tarnu
