#include "registration/correspondences.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"
#include "geometry/float_bounds.hpp"

namespace tarnu {
namespace {

bool same_bits(const Similarity& a, const Similarity& b) {
    return std::memcmp(a.rotation.data(), b.rotation.data(), sizeof a.rotation) == 0 &&
           std::memcmp(a.translation.data(), b.translation.data(), sizeof a.translation) == 0 &&
           std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0;
}

// The place a memory of the match `at` holds: the point plus the offset.
Point3 place(const Point3& at, const MatchMemory& m) {
    return Point3{at.x + static_cast<double>(m.offset[0]), at.y + static_cast<double>(m.offset[1]),
                  at.z + static_cast<double>(m.offset[2])};
}

// Whether the query q is within the reach of the memory `m` of its match
// `at`. Compared as squares: the squared distance as formed is within a
// relative 2^-50 of the exact one (or below it by less than 2^-1070, where it
// underflows), and the reach, a float, squares exactly, so the widened
// comparison holds only where the exact distance is below the reach.
bool within(const Point3& q, const Point3& at, const MatchMemory& m) {
    const double r = m.reach;
    if (!(r > 0.0)) return false;
    const Point3 p = place(at, m);
    const double dx = q.x - p.x;
    const double dy = q.y - p.y;
    const double dz = q.z - p.z;
    return ((dx * dx + dy * dy) + dz * dz) * (1.0 + 0x1p-38) < (r * r) * (1.0 - 0x1p-40);
}

// The memory of the hit `at` of query q at squared distance `best` (as
// squared_distance forms it), every other point being at `others` or
// beyond. A query may move half the gap between the two distances, each
// widened by far more than the rounding of any squared distance, its square
// root and this sum, and the absolute error of an underflowing square (below
// 2^-535 as a distance), and the hit is still strictly the nearest: it is
// then within √best + moved of the hit and beyond √others − moved of every
// other point, so that the hit's squared distance, as formed, is strictly
// below every other one and no tie can arise. The reach held is that, less
// (a bound of) the distance from q to the place held (the offset rounded to
// floats), rounded down to a float. A gap that cannot be shown gives no memory.
MatchMemory remember(const Point3& q, const Point3& at, double best, double others) {
    MatchMemory m;
    if (!(best < std::numeric_limits<double>::infinity())) return m;
    const double far = std::sqrt(std::min(others, std::numeric_limits<double>::max())) * (1.0 - 0x1p-40);
    const double near = std::sqrt(best) * (1.0 + 0x1p-40);
    const double reach = ((far - near) - 0x1p-500) * (0.5 - 0x1p-41);
    if (!(reach > 0.0)) return m;
    m.offset[0] = static_cast<float>(q.x - at.x);
    m.offset[1] = static_cast<float>(q.y - at.y);
    m.offset[2] = static_cast<float>(q.z - at.z);
    // The distance from q to the place held, bounded by the sum of the
    // coordinate differences (no square root needed), rounded up.
    const Point3 p = place(at, m);
    const double off = ((std::fabs(q.x - p.x) + std::fabs(q.y - p.y)) + std::fabs(q.z - p.z)) * (1.0 + 0x1p-40) + 0x1p-500;
    const double left = (reach - off) * (1.0 - 0x1p-40);
    m.reach = left > 0.0 ? float_below(left) : -1.0f;
    return m;
}

// What a pass may start from: the tree positions of an earlier pass's
// matches (in query order) and, when that pass searched in the same frame,
// its memory (else empty).
struct Known {
    std::span<const std::uint32_t> positions;
    std::span<const MatchMemory> memory;
};

// Runs match(i, q, hit) for every source index i, in `order`, with the
// nearest target point to q = T·source[i], and writes its tree position to
// positions[k] and what is known about it to memory[k] for the k-th query.
// A query within the reach of its memory in `first`, or else in `second`,
// keeps that set's match: the hit the search would return (MatchMemory).
// Any other is searched, seeded with whichever is nearest to it of the
// matches the two sets hold for it and the hit of the query before it in
// the same piece (the query order is spatial, so that one is close too,
// which helps where the sets hold nothing yet). `second` may hold no
// positions. The output may be the storage of either set.
//
// With `record`, every searched query gets a memory and the pass returns the
// mean reach of those whose memory has one; without it the searches are the
// plain ones, `memory` is not written (the caller marks it unusable) and the
// pass returns 0.
template <class Match>
double nearest_pass(const Similarity& t, std::span<const Point3> source, const KdTree& tree,
                    std::span<const std::uint32_t> order, std::span<const Point3> queries, Known first,
                    Known second, bool record,
                    std::span<std::uint32_t> positions, std::span<MatchMemory> memory, Match&& match) {
    const std::size_t n = source.size();
    if (!order.empty() && order.size() != n) internal_fault("query order of another cloud");
    if (!queries.empty() && (order.empty() || queries.size() != n)) internal_fault("queries of another order");
    const bool has_second = !second.positions.empty();
    if (first.positions.size() < n || (has_second && second.positions.size() < n) || positions.size() < n ||
        memory.size() < n || (!first.memory.empty() && first.memory.size() < n) ||
        (!second.memory.empty() && second.memory.size() < n)) {
        internal_fault("match positions shorter than the source cloud");
    }
    if (n == 0) return 0.0;
    const Point3* pts = tree.points().data();
    // Summed in whatever order the pieces end: the mean only steers how
    // later passes search, never what they find.
    std::atomic<double> reach_sum{0.0};
    std::atomic<std::uint64_t> reach_count{0};
    const std::size_t tree_size = tree.size();
    // Queries far from the target cost several times a near one, and they
    // come in runs (the order is spatial): pieces that shrink towards the
    // end keep the last ones claimed short.
    const std::vector<std::size_t> bounds = shrinking_bounds(n, QUERY_GRAIN);
    const auto run_piece = [&](std::size_t begin, std::size_t end) {
        double piece_sum = 0.0;
        std::uint64_t piece_count = 0;
        std::uint32_t previous = first.positions[begin];
        check_index(previous, tree_size);
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = order.empty() ? k : order[k];
            const Point3 q = t.apply(queries.empty() ? source[i] : queries[k]);
            // Read before anything is written: the output may be either set.
            const std::uint32_t own = first.positions[k];
            const std::uint32_t other = has_second ? second.positions[k] : own;
            check_index(own, tree_size);
            check_index(other, tree_size);
            const MatchMemory known = first.memory.empty() ? MatchMemory{} : first.memory[k];
            const MatchMemory known_second = second.memory.empty() ? MatchMemory{} : second.memory[k];
            NearestHit hit;
            if (within(q, pts[own], known)) {
                hit = NearestHit{pts[own], squared_distance(pts[own], q), own};
                memory[k] = known;
            } else if (within(q, pts[other], known_second)) {
                hit = NearestHit{pts[other], squared_distance(pts[other], q), other};
                memory[k] = known_second;
            } else {
                std::uint32_t seed = own;
                double seed_d = squared_distance(pts[own], q);
                const auto consider = [&](std::uint32_t c) {
                    const double d = squared_distance(pts[c], q);
                    if (d < seed_d) {
                        seed = c;
                        seed_d = d;
                    }
                };
                if (has_second) consider(other);
                consider(previous);
                if (record) {
                    double others = 0.0;
                    hit = tree.nearest_apart(q, seed, others);
                    const MatchMemory m = remember(q, hit.point, hit.sq_dist, others);
                    memory[k] = m;
                    if (m.reach > 0.0f) {
                        piece_sum += static_cast<double>(m.reach);
                        ++piece_count;
                    }
                } else {
                    hit = tree.nearest(q, seed);
                }
            }
            previous = hit.tree_position;
            positions[k] = hit.tree_position;
            match(i, q, hit);
        }
        if (piece_count > 0) {
            reach_sum.fetch_add(piece_sum, std::memory_order_relaxed);
            reach_count.fetch_add(piece_count, std::memory_order_relaxed);
        }
    };
    run_parallel(bounds.size() - 1, 1, [&](std::size_t first_piece, std::size_t last_piece) {
        for (std::size_t piece = first_piece; piece < last_piece; ++piece) run_piece(bounds[piece], bounds[piece + 1]);
    });
    const std::uint64_t count = reach_count.load();
    return count > 0 ? reach_sum.load() / static_cast<double>(count) : 0.0;
}

// The memory of `matches` if its last pass left it in `frame`, else none.
template <class Matches>
std::span<const MatchMemory> memory_in(const Matches& matches, const PassFrame& frame) {
    return matches.last.frame == frame && matches.last.remembered ? std::span<const MatchMemory>(matches.memory)
                                                                   : std::span<const MatchMemory>();
}

// A pass leaves no memory when every source point moved, from the transform
// of the set it starts from, more than this many times the mean reach of the
// last memory: hardly any query of a like step would stay within reach.
constexpr double RECORD_MOTION = 8.0;

// The largest distance a point of `box` moves between the transforms a and
// b: the motion is affine, so it is that of one of the box's corners.
double largest_motion(const BoundingBox& box, const Similarity& a, const Similarity& b) {
    double moved = 0.0;
    for (int c = 0; c < 8; ++c) {
        const Point3 corner{(c & 1) ? box.hi[0] : box.lo[0], (c & 2) ? box.hi[1] : box.lo[1],
                            (c & 4) ? box.hi[2] : box.lo[2]};
        moved = std::max(moved, std::sqrt(squared_distance(a.apply(corner), b.apply(corner))));
    }
    return moved;
}

// The history a pass under t in `frame` leaves, starting from a set whose
// last pass was `last`, and whether it is to leave memory.
PassHistory next_history(const PassHistory& last, const PassFrame& frame, const Similarity& t,
                         std::span<const Point3> source, bool& remember_now) {
    PassHistory next{frame, t, false, last.source_box, last.typical_reach};
    if (!(last.frame == frame)) {
        next.source_box = bounding_box<Point3>(source);
        next.typical_reach = 0.0;
    }
    remember_now = !(last.frame == frame && next.typical_reach > 0.0 &&
                     largest_motion(next.source_box, t, last.transform) > RECORD_MOTION * next.typical_reach);
    return next;
}

}  // namespace

void point_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, PointMatches& matches,
                           std::span<const std::uint32_t> order, std::span<const Point3> queries) {
    if (matches.points.size() < source.size() || matches.distances.size() < source.size()) {
        internal_fault("point matches shorter than the source cloud");
    }
    Point3* points = matches.points.data();
    double* distances = matches.distances.data();
    const PassFrame frame{&tree, source.data(), source.size(), order.data()};
    const Known known{matches.positions, memory_in(matches, frame)};
    bool record = true;
    PassHistory next = next_history(matches.last, frame, t, source, record);
    matches.last = PassHistory{};  // while the pass runs
    const double reach = nearest_pass(t, source, tree, order, queries, known, Known{}, record, matches.positions,
                                      matches.memory, [&](std::size_t i, const Point3&, const NearestHit& hit) {
                                          points[i] = hit.point;
                                          distances[i] = std::sqrt(hit.sq_dist);
                                      });
    if (record) {
        next.remembered = true;
        next.typical_reach = reach;
    }
    matches.last = next;
}

void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> tree_normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order,
                           const PlaneMatches* seeds, const PlaneMatches* also, bool always_remember,
                           std::span<const Point3> queries) {
    if (matches.normals.size() < source.size() || matches.residuals.size() < source.size()) {
        internal_fault("plane matches shorter than the source cloud");
    }
    const PlaneMatches& from = seeds != nullptr ? *seeds : matches;
    const PassFrame frame{&tree, source.data(), source.size(), order.data()};
    if (from.last.frame == frame && from.tree_normals == tree_normals.data() && same_bits(from.last.transform, t)) {
        if (&from != &matches) {
            std::copy_n(from.normals.begin(), source.size(), matches.normals.begin());
            std::copy_n(from.residuals.begin(), source.size(), matches.residuals.begin());
            std::copy_n(from.positions.begin(), source.size(), matches.positions.begin());
            std::copy_n(from.memory.begin(), source.size(), matches.memory.begin());
            matches.last = from.last;
            matches.tree_normals = from.tree_normals;
        }
        return;
    }
    const Known first{from.positions, memory_in(from, frame)};
    const Known second = also != nullptr ? Known{also->positions, memory_in(*also, frame)} : Known{};
    bool record = true;
    PassHistory next = next_history(from.last, frame, t, source, record);
    record = record || always_remember;
    matches.last = PassHistory{};  // while the pass runs
    Point3* out_normals = matches.normals.data();
    double* residuals = matches.residuals.data();
    const double reach = nearest_pass(t, source, tree, order, queries, first, second, record, matches.positions, matches.memory,
                 [&](std::size_t i, const Point3& q, const NearestHit& hit) {
                     check_index(hit.tree_position, tree_normals.size());
                     const Point3& n = tree_normals[hit.tree_position];
                     const Point3& b = hit.point;
                     out_normals[i] = n;
                     residuals[i] = ((q.x - b.x) * n.x + (q.y - b.y) * n.y) + (q.z - b.z) * n.z;
                 });
    if (record) {
        next.remembered = true;
        next.typical_reach = reach;
    }
    matches.last = next;
    matches.tree_normals = tree_normals.data();
}

std::vector<Point3> tree_ordered_normals(const KdTree& tree, std::span<const Point3> normals) {
    const std::vector<std::uint32_t>& ids = tree.cloud_indices();
    std::vector<Point3> out(ids.size());
    parallel_for(ids.size(), ELEMENTWISE_GRAIN, [&](std::size_t p) {
        check_index(ids[p], normals.size());
        out[p] = normals[ids[p]];
    });
    return out;
}

}  // namespace tarnu
