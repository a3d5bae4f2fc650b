// The correspondences of the source points under one transform: for every
// source point its nearest target point, and the passes that find them. Each
// pass writes the result of source point i to slot i, so it may run in any
// order; `order` (empty: index order) is the order in which the points are
// queried, which changes nothing but the speed.
//
// Every pass also keeps the tree position of each match, and seeds the next
// search of the same source point with it: under the next transform, which
// differs little from the last, that point is close to the new nearest one,
// and its distance bounds the search from the start. A seed never changes a
// hit (KdTree::nearest with a seed), so the matches are those of a search
// from the root. Beside the position a pass keeps how far the query may move
// with the match provably staying the nearest point (MatchMemory), and a
// later pass whose query moved less takes the match without searching: the
// same match. The positions and memories are kept in query order (entry k
// for the point queried k-th), so that each piece of a pass writes one run
// of them; the passes of one run of a driver must use one `order`.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/similarity.hpp"
#include "geometry/bounding_box.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// What a pass knows of one match beyond its tree position: where the query
// was when it was searched for, held as the offset from the matched point in
// floats, and how far a query may lie from that place with the match still
// strictly the nearest target point, rounding of the distances included
// (every other target point lies farther by more than twice as much). A pass
// whose query lies within that reach takes the match without a search. The
// reach allows for the rounding of the offset, so that the place is exactly
// the matched point plus the offset as held. No memory: a reach that no
// distance is below.
struct MatchMemory {
    float offset[3] = {0.0f, 0.0f, 0.0f};
    float reach = -1.0f;
};

// What a pass searched in: its tree, its source and its query order. A
// pass uses the memory of a set only when it was written by a pass over the
// very same ones (the same objects, unchanged since).
struct PassFrame {
    const KdTree* tree = nullptr;
    const Point3* source = nullptr;
    std::size_t source_size = 0;
    const std::uint32_t* order = nullptr;
    bool operator==(const PassFrame&) const = default;
};

// Of the last pass into a set (none before the first, and while a pass
// runs): its frame and transform, whether it left memory, the box of its
// source, and the mean reach of the last pass that left memory (0: none
// yet). A pass leaves memory unless it moves every source point, from the
// transform of the set it starts from, many times that reach: then next to
// no query of a like step would keep its match, and the plain searches are
// cheaper.
struct PassHistory {
    PassFrame frame;
    Similarity transform;
    bool remembered = false;
    BoundingBox source_box{};
    double typical_reach = 0.0;
};

// Point-to-point correspondences, indexed by source point.
struct PointMatches {
    std::vector<Point3> points;     // matched target point (the tree's copy)
    std::vector<double> distances;  // distance from the mapped source point to it
    std::vector<std::uint32_t> positions;  // tree positions, in query order; 0 before the first pass
    std::vector<MatchMemory> memory;       // in query order, usable where last.remembered
    PassHistory last;                      // the last pass into the set

    explicit PointMatches(std::size_t n = 0) : points(n), distances(n, 0.0), positions(n, 0), memory(n) {}
};

// Point-to-plane correspondences, indexed by source point.
struct PlaneMatches {
    std::vector<Point3> normals;    // unit normal of the matched target point
    std::vector<double> residuals;  // signed offset from that point's tangent plane
    std::vector<std::uint32_t> positions;  // tree positions, in query order; 0 before the first pass
    std::vector<MatchMemory> memory;       // in query order, usable where last.remembered
    PassHistory last;                      // the last pass into the set
    const Point3* tree_normals = nullptr;  // the normals of that pass

    explicit PlaneMatches(std::size_t n = 0) : normals(n), residuals(n, 0.0), positions(n, 0), memory(n) {}
};

// Point to point: the matched point and the distance to it. The searches are
// seeded with the positions `matches` holds from its last pass, and its
// memory spares those it can (PassHistory: when a pass leaves memory).
void point_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, PointMatches& matches,
                           std::span<const std::uint32_t> order = {}, std::span<const Point3> queries = {});

// Point to plane. `tree_normals` are the unit target normals in
// the tree's point order (tree_ordered_normals), so that the normal of a hit
// is read next to the points its search just scanned. The pass starts from
// the matches of `seeds` (null: those of `matches` itself) and of `also`
// (null: none), either of which may be `matches`: their positions seed the
// searches, and their memory spares the searches it can. The pass leaves
// memory as a point pass does, or always with `always_remember` (a line
// search's trials will come close to it). When `seeds` holds
// the pass of the very same transform (bit for bit; a line-search trial that
// lands on the current transform again) over the same source, tree, normals
// and order, its matches are the ones the pass would find, and they are
// copied instead.
//
// `queries`, if not empty, is the source in `order` (in_order), which the
// pass then reads in sequence instead of through the order.
void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> tree_normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order = {},
                           const PlaneMatches* seeds = nullptr, const PlaneMatches* also = nullptr,
                           bool always_remember = true, std::span<const Point3> queries = {});

// normals[cloud_indices[p]] for every tree position p.
std::vector<Point3> tree_ordered_normals(const KdTree& tree, std::span<const Point3> normals);

}  // namespace tarnu
