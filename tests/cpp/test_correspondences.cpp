#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "clouds.hpp"
#include "registration/correspondences.hpp"
#include "search/kdtree.hpp"
#include "search/spatial_order.hpp"

using namespace tarnu;
using tarnu::testing::lattice_cloud;

namespace {

Similarity translation(double x, double y, double z) {
    Similarity t;
    t.translation = {x, y, z};
    return t;
}

// A sequence of transforms as passes meet them: the identity, exact half
// steps (queries halfway between lattice points), a quarter turn about z
// (exact), a small turn, back to the identity.
std::vector<Similarity> transforms() {
    std::vector<Similarity> ts{Similarity{}, translation(0.5, 0.0, 0.0), translation(0.5, 0.5, 0.0),
                               translation(0.5, 0.5, 0.5)};
    Similarity quarter;
    quarter.rotation = {0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
    quarter.translation = {8.0, 0.0, 0.0};
    ts.push_back(quarter);
    Similarity turn;
    const double a = 0.03;
    turn.rotation = {std::cos(a), std::sin(a), 0.0, -std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
    turn.translation = {0.01, -0.02, 0.005};
    ts.push_back(turn);
    ts.push_back(Similarity{});
    return ts;
}

bool same(const Point3& a, const Point3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

}  // namespace

// Each pass seeds its searches with the matches of the pass before (and the
// hit of the query before); through passes under changing transforms every
// match stays the one the search from the root finds, ties included.
TEST(Correspondences, SeededPassesMatchTheSearchFromTheRoot) {
    const std::vector<Point3> target = lattice_cloud(2500, 7, 71);
    const std::vector<Point3> source = lattice_cloud(1800, 8, 72);
    const KdTree tree{std::span<const Point3>(target)};
    const std::vector<std::uint32_t> order = spatial_order(source);
    std::vector<Point3> normals(target.size());
    std::mt19937_64 rng(73);
    std::normal_distribution<double> g(0.0, 1.0);
    for (auto& nrm : normals) {
        const Point3 v{g(rng), g(rng), g(rng)};
        const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        nrm = {v.x / len, v.y / len, v.z / len};
    }
    const std::vector<Point3> tree_normals = tree_ordered_normals(tree, normals);

    for (bool ordered : {true, false}) {
        const std::span<const std::uint32_t> ord = ordered ? std::span<const std::uint32_t>(order)
                                                           : std::span<const std::uint32_t>();
        PointMatches points(source.size());
        PlaneMatches current(source.size()), spare(source.size());
        for (const Similarity& t : transforms()) {
            point_correspondences(t, source, tree, points, ord);
            plane_correspondences(t, source, tree, tree_normals, current, ord);
            // A trial into the other set, seeded with the first (as the
            // line search does), at a slightly different transform.
            Similarity trial = t;
            trial.translation[0] += 0.25;
            plane_correspondences(trial, source, tree, tree_normals, spare, ord, &current);
            for (std::size_t i = 0; i < source.size(); ++i) {
                const Point3 q = t.apply(source[i]);
                const NearestHit h = tree.nearest(q);
                ASSERT_TRUE(same(points.points[i], h.point)) << i;
                ASSERT_EQ(points.distances[i], std::sqrt(h.sq_dist)) << i;
                const Point3& n = tree_normals[h.tree_position];
                ASSERT_TRUE(same(current.normals[i], n)) << i;
                ASSERT_EQ(current.residuals[i], ((q.x - h.point.x) * n.x + (q.y - h.point.y) * n.y) + (q.z - h.point.z) * n.z);

                const Point3 qt = trial.apply(source[i]);
                const NearestHit ht = tree.nearest(qt);
                const Point3& nt = tree_normals[ht.tree_position];
                ASSERT_TRUE(same(spare.normals[i], nt)) << i;
                ASSERT_EQ(spare.residuals[i], ((qt.x - ht.point.x) * nt.x + (qt.y - ht.point.y) * nt.y) + (qt.z - ht.point.z) * nt.z);
            }
        }
    }
}

// A pass at the very transform of its seed set takes that set's matches
// instead of searching, but only when the set was made from the same source,
// tree, normals and order: with any of them different, the matches are still
// those of the search.
TEST(Correspondences, APassAtTheSeedSetsTransformReusesItOnlyForTheSameInputs) {
    const std::vector<Point3> target = lattice_cloud(1200, 6, 81);
    const std::vector<Point3> other_target = lattice_cloud(1200, 6, 82);
    const std::vector<Point3> source = lattice_cloud(900, 6, 83);
    const std::vector<Point3> other_source = lattice_cloud(900, 6, 84);
    const KdTree tree{std::span<const Point3>(target)};
    const KdTree other_tree{std::span<const Point3>(other_target)};
    std::vector<Point3> normals(target.size(), Point3{0.0, 0.0, 1.0});
    for (std::size_t j = 0; j < normals.size(); j += 2) normals[j] = Point3{1.0, 0.0, 0.0};
    const std::vector<Point3> tree_normals = tree_ordered_normals(tree, normals);
    const std::vector<Point3> other_tree_normals = tree_ordered_normals(other_tree, normals);
    const std::vector<Point3> flipped(tree_normals.size(), Point3{0.0, 1.0, 0.0});
    const std::vector<std::uint32_t> order = spatial_order(source);
    const std::vector<std::uint32_t> other_order = spatial_order(other_source);
    const Similarity t = translation(0.25, 0.5, 0.0);

    struct Case {
        const char* what;
        const std::vector<Point3>& src;
        const KdTree& tr;
        const std::vector<Point3>& nrm;
        std::span<const std::uint32_t> ord;
    };
    const Case cases[] = {{"same inputs", source, tree, tree_normals, order},
                          {"other source", other_source, tree, tree_normals, other_order},
                          {"other tree", source, other_tree, other_tree_normals, order},
                          {"other normals", source, tree, flipped, order},
                          {"no order", source, tree, tree_normals, {}}};
    for (const Case& c : cases) {
        PlaneMatches seeds(source.size()), into(source.size());
        plane_correspondences(t, source, tree, tree_normals, seeds, order);
        plane_correspondences(t, c.src, c.tr, c.nrm, into, c.ord, &seeds);
        for (std::size_t i = 0; i < c.src.size(); ++i) {
            const Point3 q = t.apply(c.src[i]);
            const NearestHit h = c.tr.nearest(q);
            const Point3& n = c.nrm[h.tree_position];
            ASSERT_TRUE(same(into.normals[i], n)) << c.what << " " << i;
            ASSERT_EQ(into.residuals[i], ((q.x - h.point.x) * n.x + (q.y - h.point.y) * n.y) + (q.z - h.point.z) * n.z)
                << c.what << " " << i;
        }
    }
}

// Passes under motions from most of the spacing down to a millionth keep
// many matches without a search; every match, kept or searched, is the one
// the search from the root finds. The clouds: a jittered grid with some
// points doubled (equal distances), the source a noisy copy, at unit size,
// far from the origin (coordinates of 1e6, as a survey's), and scaled down
// and up by 1e30. The plane passes go as the point-to-plane driver runs them:
// each into the set of the transform before last, then swapped, with a
// trial between the two last transforms from both.
TEST(Correspondences, MatchesKeptWithoutASearchAreTheSearchsMatches) {
    struct Frame {
        const char* what;
        double scale;
        double offset;
    };
    const Frame frames[] = {{"unit", 1.0, 0.0}, {"survey offset", 1.0, 1e6}, {"tiny", 1e-30, 0.0},
                            {"huge", 1e30, 0.0}};
    std::mt19937_64 rng(101);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    std::vector<Point3> grid;
    for (int x = 0; x < 14; ++x)
        for (int y = 0; y < 14; ++y)
            for (int z = 0; z < 3; ++z) grid.push_back({x + jitter(rng), y + jitter(rng), z + jitter(rng)});
    for (std::size_t j = 0; j < grid.size(); j += 9) grid.push_back(grid[j]);
    std::vector<Point3> noisy = grid;
    for (auto& p : noisy) p = {p.x + 0.3 * jitter(rng), p.y + 0.3 * jitter(rng), p.z + 0.3 * jitter(rng)};

    for (const Frame& f : frames) {
        auto place = [&](const std::vector<Point3>& c) {
            std::vector<Point3> out(c.size());
            for (std::size_t i = 0; i < c.size(); ++i) {
                out[i] = {c[i].x * f.scale + f.offset, c[i].y * f.scale + f.offset, c[i].z * f.scale};
            }
            return out;
        };
        const std::vector<Point3> target = place(grid);
        const std::vector<Point3> source = place(noisy);
        const KdTree tree{std::span<const Point3>(target)};
        const std::vector<std::uint32_t> order = spatial_order(source);
        // The plane passes read the source in query order, as the drivers'
        // passes do; the point passes read it through the order.
        const std::vector<Point3> queries = in_order(source, order);
        const std::vector<Point3> tree_normals(target.size(), Point3{0.0, 0.0, 1.0});
        // Transforms a turn about z through the grid's corner and a shift,
        // each step smaller than the last, then one back by a larger step.
        std::vector<Similarity> ts;
        double angle = 0.0, shift = 0.0;
        for (double step = 0.7; step > 1e-6; step *= 0.6) {
            angle += 0.01 * step;
            shift += step;
            Similarity t;
            t.rotation = {std::cos(angle), -std::sin(angle), 0.0, std::sin(angle), std::cos(angle), 0.0, 0.0, 0.0, 1.0};
            const double c = f.offset;  // the turn keeps (offset, offset, 0) in place
            t.translation = {c - (t.rotation[0] * c + t.rotation[1] * c) + shift * f.scale,
                             c - (t.rotation[3] * c + t.rotation[4] * c) - 0.5 * shift * f.scale, 0.0};
            ts.push_back(t);
        }
        ts.push_back(ts[2]);

        PointMatches points(source.size());
        PlaneMatches current(source.size()), previous(source.size()), trial(source.size());
        std::size_t remembered = 0;
        auto check = [&](const Similarity& t, const std::vector<Point3>& hits, const PlaneMatches* plane,
                         const char* pass) {
            for (std::size_t i = 0; i < source.size(); ++i) {
                const Point3 q = t.apply(source[i]);
                const NearestHit h = tree.nearest(q);
                if (plane == nullptr) {
                    ASSERT_TRUE(same(hits[i], h.point)) << f.what << " " << pass << " " << i;
                    ASSERT_EQ(points.distances[i], std::sqrt(h.sq_dist)) << f.what << " " << pass << " " << i;
                } else {
                    ASSERT_EQ(plane->residuals[i], q.z - h.point.z) << f.what << " " << pass << " " << i;
                }
            }
        };
        for (std::size_t s = 0; s < ts.size(); ++s) {
            point_correspondences(ts[s], source, tree, points, order);
            check(ts[s], points.points, nullptr, "point");
            for (const MatchMemory& m : points.memory) remembered += m.reach > 0.0f;

            plane_correspondences(ts[s], source, tree, tree_normals, previous, order, &current, &previous, true, queries);
            std::swap(current, previous);
            check(ts[s], {}, &current, "plane");
            if (s > 0) {
                Similarity mid = ts[s];
                for (int k = 0; k < 3; ++k) mid.translation[k] = 0.5 * (ts[s].translation[k] + ts[s - 1].translation[k]);
                for (int k = 0; k < 9; ++k) mid.rotation[k] = 0.5 * (ts[s].rotation[k] + ts[s - 1].rotation[k]);
                plane_correspondences(mid, source, tree, tree_normals, trial, order, &current, &previous, true, queries);
                check(mid, {}, &trial, "trial");
            }
        }
        // Most queries end up remembered in every frame but the survey's,
        // whose floats still hold the offsets well.
        EXPECT_GT(remembered, source.size() * ts.size() / 4) << f.what;
    }
}
