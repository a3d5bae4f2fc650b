#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "clouds.hpp"
#include "forked_run.hpp"
#include "base/internal_fault.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// Everything a built tree holds, its search layout included, as doubles
// (every field converts exactly, signs of zeros kept).
struct KdTreeTestAccess {
    static std::vector<double> flatten(const KdTree& tree) {
        std::vector<double> out;
        for (const KdNode& nd : tree.nodes()) {
            out.insert(out.end(), {nd.split, double(nd.right_or_start), double(nd.end), double(nd.kind)});
        }
        for (const Point3& p : tree.points()) out.insert(out.end(), {p.x, p.y, p.z});
        for (std::uint32_t c : tree.cloud_indices()) out.push_back(double(c));
        for (const KdTree::SearchNode& sn : tree.search_) {
            out.insert(out.end(), {sn.split, double(sn.right_or_start), double(sn.end), double(sn.lo[0]),
                                   double(sn.lo[1]), double(sn.lo[2]), double(sn.hi[0]), double(sn.hi[1]),
                                   double(sn.hi[2]), double(sn.kind)});
        }
        return out;
    }
};

}  // namespace tarnu

using namespace tarnu;
using tarnu::testing::lattice_cloud;
using tarnu::testing::uniform_cloud;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Node kinds: the split axis 0, 1 or 2, and 3 for a leaf.
static_assert(LEAF_KIND == 3);

double sq_dist(const Point3& p, const Point3& q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double dz = p.z - q.z;
    return (dx * dx + dy * dy) + dz * dz;
}

double coord(const Point3& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// The order in which a search meets the points when it prunes nothing: at
// every split the side of the query first (the right side when the query
// lies on the plane), within a leaf by tree position. Among points at the
// same distance the searches report the one met first; a pruned subtree
// never holds a point that is strictly closer, so the first met of the
// unpruned order is never pruned away. rank[p] is the place of tree
// position p in that order.
std::vector<std::uint32_t> visiting_rank(const KdTree& tree, const Point3& q) {
    std::vector<std::uint32_t> rank(tree.size());
    std::uint32_t next = 0;
    std::function<void(std::uint32_t)> visit = [&](std::uint32_t node) {
        const KdNode& nd = tree.nodes()[node];
        if (nd.kind == LEAF_KIND) {
            for (std::uint32_t p = nd.right_or_start; p < nd.end; ++p) rank[p] = next++;
            return;
        }
        const bool left_first = coord(q, nd.kind) - nd.split < 0;
        visit(left_first ? node + 1 : nd.right_or_start);
        visit(left_first ? nd.right_or_start : node + 1);
    };
    visit(0);
    return rank;
}

// Brute force: every point by (squared distance, visiting rank); the cloud
// indices of the first k.
std::vector<std::uint32_t> reference_knn(const KdTree& tree, const Point3& q, std::size_t k) {
    const std::vector<std::uint32_t> rank = visiting_rank(tree, q);
    std::vector<std::tuple<double, std::uint32_t, std::uint32_t>> all;
    for (std::uint32_t p = 0; p < tree.size(); ++p) {
        all.emplace_back(sq_dist(tree.points()[p], q), rank[p], tree.cloud_indices()[p]);
    }
    std::sort(all.begin(), all.end());
    std::vector<std::uint32_t> out;
    for (std::size_t j = 0; j < std::min(k, all.size()); ++j) out.push_back(std::get<2>(all[j]));
    return out;
}

void run_knn(const KdTree& tree, const Point3& q, KnnBuffer& b) {
    b.count = 0;
    tree.knn(q, b);
}

// Checks every structural invariant of a tree over `cloud`.
void check_structure(const KdTree& tree, const std::vector<Point3>& cloud) {
    const auto& nodes = tree.nodes();
    const auto& pts = tree.points();
    const auto& ids = tree.cloud_indices();
    const std::size_t n = cloud.size();
    ASSERT_EQ(pts.size(), n);
    ASSERT_EQ(ids.size(), n);

    std::vector<std::uint32_t> sorted_ids(ids.begin(), ids.end());
    std::sort(sorted_ids.begin(), sorted_ids.end());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(sorted_ids[i], i) << "not a permutation";
    for (std::size_t p = 0; p < n; ++p) {
        const Point3& c = cloud[ids[p]];
        ASSERT_TRUE(c.x == pts[p].x && c.y == pts[p].y && c.z == pts[p].z) << p;
    }

    // Walk the pre-order sequence; returns the index one past the subtree's
    // last node, and advances next_position over the tree positions it covers.
    std::uint32_t next_position = 0;
    std::function<std::uint32_t(std::uint32_t)> walk;
    walk = [&](std::uint32_t node) -> std::uint32_t {
        EXPECT_LT(node, nodes.size());
        const KdNode& nd = nodes[node];
        if (nd.kind == LEAF_KIND) {
            EXPECT_EQ(nd.split, 0.0);
            EXPECT_EQ(nd.right_or_start, next_position) << "leaves out of order at node " << node;
            EXPECT_GT(nd.end, nd.right_or_start) << "empty leaf " << node;
            const std::uint32_t count = nd.end - nd.right_or_start;
            if (count > LEAF_SIZE) {
                for (std::uint32_t p = nd.right_or_start; p < nd.end; ++p) {
                    const Point3& a = pts[nd.right_or_start];
                    EXPECT_TRUE(pts[p].x == a.x && pts[p].y == a.y && pts[p].z == a.z)
                        << "oversized leaf of distinct points at node " << node;
                }
            }
            next_position = nd.end;
            return node + 1;
        }
        EXPECT_LE(nd.kind, 2);
        EXPECT_EQ(nd.end, 0u);
        const std::uint32_t left_begin = next_position;
        const std::uint32_t left_end_node = walk(node + 1);
        EXPECT_EQ(nd.right_or_start, left_end_node) << "right child must follow left subtree";
        const std::uint32_t right_begin = next_position;
        const std::uint32_t after = walk(nd.right_or_start);
        const std::uint32_t right_end = next_position;
        for (std::uint32_t p = left_begin; p < right_begin; ++p) {
            EXPECT_LE(coord(pts[p], nd.kind), nd.split) << "left side of node " << node;
        }
        for (std::uint32_t p = right_begin; p < right_end; ++p) {
            EXPECT_GE(coord(pts[p], nd.kind), nd.split) << "right side of node " << node;
        }
        // Balanced to within one point, the median going right.
        const std::uint32_t left_count = right_begin - left_begin;
        const std::uint32_t total = right_end - left_begin;
        EXPECT_EQ(left_count, total / 2) << "node " << node;
        return after;
    };
    const std::uint32_t end = walk(0);
    EXPECT_EQ(end, nodes.size());
    EXPECT_EQ(next_position, n);
}

}  // namespace

TEST(KdTreeFaults, EmptyCloudAndZeroK) {
    const std::vector<Point3> empty;
    try {
        KdTree tree{std::span<const Point3>(empty)};
        FAIL() << "built a tree over no points";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "k-d tree needs at least one point");
    }
    try {
        KnnBuffer b(0);
        FAIL() << "made a buffer for k = 0";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "assertion failed: k > 0");
    }
    const KnnBuffer b(4);
    EXPECT_EQ(b.count, 0u);
    ASSERT_EQ(b.sq_dists.size(), 4u);
    ASSERT_EQ(b.cloud_indices.size(), 4u);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(b.sq_dists[j], INF);
        EXPECT_EQ(b.cloud_indices[j], 0u);
    }
}

TEST(KdTreeStructure, OnePointIsOneLeaf) {
    const std::vector<Point3> cloud{{0.5, -2.0, 3.0}};
    const KdTree tree{std::span<const Point3>(cloud)};
    ASSERT_EQ(tree.nodes().size(), 1u);
    EXPECT_EQ(tree.nodes()[0].kind, LEAF_KIND);
    EXPECT_EQ(tree.nodes()[0].right_or_start, 0u);
    EXPECT_EQ(tree.nodes()[0].end, 1u);
    for (const Point3 q : {Point3{0.5, -2.0, 3.0}, Point3{100, 100, 100}, Point3{-1e10, 0, 0}}) {
        const NearestHit h = tree.nearest(q);
        EXPECT_EQ(tree.cloud_indices()[h.tree_position], 0u);
        EXPECT_EQ(h.sq_dist, sq_dist(cloud[0], q));
        for (std::uint64_t k : {1, 2, 9}) {
            KnnBuffer b(k);
            run_knn(tree, q, b);
            EXPECT_EQ(b.count, 1u);
            EXPECT_EQ(b.cloud_indices[0], 0u);
            EXPECT_EQ(b.sq_dists[0], h.sq_dist);
        }
    }
}

TEST(KdTreeStructure, SixteenPointsStayOneLeafInInputOrder) {
    const std::vector<Point3> cloud = uniform_cloud(16, 3);
    const KdTree tree{std::span<const Point3>(cloud)};
    ASSERT_EQ(tree.nodes().size(), 1u);
    EXPECT_EQ(tree.nodes()[0].end, 16u);
    for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(tree.cloud_indices()[i], i);
}

TEST(KdTreeStructure, SeventeenPointsSplitOnceAtTheNinthSmallestX) {
    // Distinct x in shuffled order; y and z spread less than x.
    std::vector<double> xs(17);
    std::iota(xs.begin(), xs.end(), 0.0);
    std::shuffle(xs.begin(), xs.end(), std::mt19937(5));
    std::vector<Point3> cloud;
    for (std::size_t i = 0; i < 17; ++i) cloud.push_back({xs[i] * 0.5, 0.01 * double(i % 3), -0.02 * double(i % 5)});
    const KdTree tree{std::span<const Point3>(cloud)};
    const auto& nodes = tree.nodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].kind, 0);
    EXPECT_EQ(nodes[0].split, 8 * 0.5);
    EXPECT_EQ(nodes[0].right_or_start, 2u);
    EXPECT_EQ(nodes[0].end, 0u);
    EXPECT_EQ(nodes[1].kind, LEAF_KIND);
    EXPECT_EQ(nodes[1].right_or_start, 0u);
    EXPECT_EQ(nodes[1].end, 8u);
    EXPECT_EQ(nodes[2].kind, LEAF_KIND);
    EXPECT_EQ(nodes[2].right_or_start, 8u);
    EXPECT_EQ(nodes[2].end, 17u);
    check_structure(tree, cloud);
}

TEST(KdTreeStructure, CoincidentPointsFormOneLeafInInputOrder) {
    const std::vector<Point3> cloud(1000, Point3{1.25, -3.0, 7.5});
    const KdTree tree{std::span<const Point3>(cloud)};
    ASSERT_EQ(tree.nodes().size(), 1u);
    EXPECT_EQ(tree.nodes()[0].kind, LEAF_KIND);
    EXPECT_EQ(tree.nodes()[0].end, 1000u);
    for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(tree.cloud_indices()[i], i);
    // Every distance ties: the lower input index wins, knn keeps input order.
    const Point3 q{0, 0, 0};
    EXPECT_EQ(tree.cloud_indices()[tree.nearest(q).tree_position], 0u);
    KnnBuffer b(5);
    run_knn(tree, q, b);
    ASSERT_EQ(b.count, 5u);
    for (std::uint32_t j = 0; j < 5; ++j) EXPECT_EQ(b.cloud_indices[j], j);
}

TEST(KdTreeStructure, SplitAxisIsTheWidestWithTiesToTheLowerAxis) {
    struct Case {
        double ex, ey, ez;
        int axis;
    };
    const Case cases[] = {{1, 1, 1, 0}, {1, 2, 2, 1}, {2, 1, 2, 0}, {2, 2, 1, 0},
                          {1, 2, 1, 1}, {1, 1, 2, 2}, {1, 2, 3, 2}, {3, 2, 1, 0}};
    for (const Case& c : cases) {
        // Box corners fix the extents; interior points fill it to 40 points.
        std::vector<Point3> cloud{{0, 0, 0}, {c.ex, c.ey, c.ez}};
        std::mt19937_64 rng(11);
        std::uniform_real_distribution<double> u(0.1, 0.9);
        while (cloud.size() < 40) cloud.push_back({c.ex * u(rng), c.ey * u(rng), c.ez * u(rng)});
        const KdTree tree{std::span<const Point3>(cloud)};
        EXPECT_EQ(tree.nodes()[0].kind, c.axis) << c.ex << " " << c.ey << " " << c.ez;
    }
}

TEST(KdTreeStructure, InvariantsHoldOnVariedClouds) {
    std::vector<std::vector<Point3>> clouds{uniform_cloud(17, 1), uniform_cloud(33, 2),
                                            uniform_cloud(5000, 3), lattice_cloud(3000, 3, 4),
                                            lattice_cloud(2000, 1, 5)};
    // Mostly one point, with a few others: oversized leaf below a split.
    std::vector<Point3> heavy(500, Point3{0.5, 0.5, 0.5});
    for (int i = 0; i < 20; ++i) heavy.push_back({double(i), 0.0, 0.0});
    clouds.push_back(heavy);
    for (const auto& cloud : clouds) {
        const KdTree tree{std::span<const Point3>(cloud)};
        check_structure(tree, cloud);
    }
}

TEST(KdTreeSearch, FullBufferRefusesATieWithItsWorstEntry) {
    // One leaf, so points are met in input order; distances from the origin
    // are 4, 1, 4, 4, 9.
    const std::vector<Point3> cloud{{2, 0, 0}, {0, 1, 0}, {0, 0, -2}, {0, 2, 0}, {3, 0, 0}};
    const KdTree tree{std::span<const Point3>(cloud)};
    struct Case {
        std::uint64_t k;
        std::vector<std::uint32_t> indices;
    };
    const Case cases[] = {{1, {1}}, {2, {1, 0}}, {3, {1, 0, 2}}, {4, {1, 0, 2, 3}}, {5, {1, 0, 2, 3, 4}}};
    for (const Case& c : cases) {
        KnnBuffer b(c.k);
        run_knn(tree, {0, 0, 0}, b);
        ASSERT_EQ(b.count, c.indices.size()) << "k = " << c.k;
        for (std::size_t j = 0; j < b.count; ++j) {
            EXPECT_EQ(b.cloud_indices[j], c.indices[j]) << "k = " << c.k << " entry " << j;
            EXPECT_EQ(b.sq_dists[j], sq_dist(cloud[c.indices[j]], {0, 0, 0}));
        }
    }
    // Among equally near points the nearest search takes the first met.
    EXPECT_EQ(tree.cloud_indices()[tree.nearest({0, 0, 0.5}).tree_position], 1u);
    EXPECT_EQ(tree.cloud_indices()[tree.nearest({1, 0, -1}).tree_position], 0u);
}

TEST(KdTreeSearch, KGreaterThanNLeavesTheTailUntouched) {
    const std::vector<Point3> cloud = uniform_cloud(5, 9);
    const KdTree tree{std::span<const Point3>(cloud)};
    KnnBuffer b(8);
    std::fill(b.sq_dists.begin(), b.sq_dists.end(), -7.0);
    std::fill(b.cloud_indices.begin(), b.cloud_indices.end(), 99u);
    run_knn(tree, {0.1, 0.2, 0.3}, b);
    ASSERT_EQ(b.count, 5u);
    for (std::size_t j = 1; j < 5; ++j) EXPECT_LE(b.sq_dists[j - 1], b.sq_dists[j]);
    for (std::size_t j = 5; j < 8; ++j) {
        EXPECT_EQ(b.sq_dists[j], -7.0);
        EXPECT_EQ(b.cloud_indices[j], 99u);
    }
}

TEST(KdTreeSearch, QueryOnTheSplitPlaneSearchesTheRightSideFirst) {
    // x = 0 … 7, two points at x = 8 (y = ±0.5), x = 9 … 16: the root splits
    // at x = 8 with one of the two x = 8 points on each side.
    std::vector<Point3> cloud;
    for (int x = 0; x <= 16; ++x) cloud.push_back({double(x), 0.0, 0.0});
    cloud[8].y = 0.5;
    cloud.push_back({8.0, -0.5, 0.0});
    const KdTree tree{std::span<const Point3>(cloud)};
    ASSERT_EQ(tree.nodes()[0].kind, 0);
    ASSERT_EQ(tree.nodes()[0].split, 8.0);
    const std::uint32_t right_start = tree.nodes()[tree.nodes()[0].right_or_start].right_or_start;
    // Tree positions of the two x = 8 points, one on each side.
    std::uint32_t left_pos = 0, right_pos = 0;
    for (std::uint32_t p = 0; p < tree.size(); ++p) {
        if (tree.points()[p].x == 8.0) (p < right_start ? left_pos : right_pos) = p;
    }
    ASSERT_LT(left_pos, right_start);
    ASSERT_GE(right_pos, right_start);

    const Point3 q{8.0, 0.0, 0.0};  // diff = 0, both x = 8 points at distance 0.5
    const NearestHit h = tree.nearest(q);
    EXPECT_EQ(h.sq_dist, 0.25);
    EXPECT_EQ(tree.cloud_indices()[h.tree_position], tree.cloud_indices()[right_pos]);
    KnnBuffer b(2);
    run_knn(tree, q, b);
    ASSERT_EQ(b.count, 2u);
    EXPECT_EQ(b.cloud_indices[0], tree.cloud_indices()[right_pos]);
    EXPECT_EQ(b.cloud_indices[1], tree.cloud_indices()[left_pos]);
}

TEST(KdTreeSearch, OverflowingDistancesKeepTheStartingHit) {
    const std::vector<Point3> cloud{{1.5e308, 0, 0}, {-1.5e308, 0, 0}, {1e308, 1e308, 0}};
    const KdTree tree{std::span<const Point3>(cloud)};
    const NearestHit h = tree.nearest({-1.7e308, 1.7e308, 1.7e308});
    EXPECT_EQ(h.sq_dist, INF);
    EXPECT_EQ(tree.cloud_indices()[h.tree_position], tree.cloud_indices()[0]);
}

// Exactness and the tie rules against brute force, on clouds with and
// without duplicates.
TEST(KdTreeSearch, MatchesBruteForceWithItsTieRule) {
    std::vector<std::vector<Point3>> clouds{uniform_cloud(1, 21),       uniform_cloud(2, 22),
                                            uniform_cloud(17, 23),      uniform_cloud(300, 24),
                                            uniform_cloud(4000, 25),    lattice_cloud(2500, 4, 26),
                                            lattice_cloud(600, 1, 27)};
    // Random points with every point doubled.
    std::vector<Point3> doubled = uniform_cloud(700, 28);
    doubled.insert(doubled.end(), doubled.begin(), doubled.end());
    std::shuffle(doubled.begin(), doubled.end(), std::mt19937(29));
    clouds.push_back(doubled);
    // Most points in two coincident clusters: leaves far above LEAF_SIZE,
    // of which a search reads only what can matter.
    std::vector<Point3> clustered = uniform_cloud(600, 31);
    clustered.insert(clustered.end(), 2500, Point3{0.5, 0.25, 0.75});
    clustered.insert(clustered.end(), 900, clustered[3]);
    std::shuffle(clustered.begin(), clustered.end(), std::mt19937(32));
    clouds.push_back(clustered);

    std::mt19937_64 rng(30);
    for (const auto& cloud : clouds) {
        const std::size_t n = cloud.size();
        const KdTree tree{std::span<const Point3>(cloud)};

        // Queries: random, on and near cloud points, and on split planes.
        std::vector<Point3> queries;
        std::uniform_real_distribution<double> u(-1.2, 4.2);
        for (int i = 0; i < 150; ++i) queries.push_back({u(rng), u(rng), u(rng)});
        for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 100)) queries.push_back(cloud[i]);
        std::normal_distribution<double> jitter(0.0, 0.05);
        for (std::size_t i = 0; i < n; ++i) {
            queries.push_back({cloud[i].x + jitter(rng), cloud[i].y + jitter(rng), cloud[i].z + jitter(rng)});
        }
        for (const KdNode& nd : tree.nodes()) {
            if (nd.kind == LEAF_KIND) continue;
            Point3 q{u(rng), u(rng), u(rng)};
            (nd.kind == 0 ? q.x : (nd.kind == 1 ? q.y : q.z)) = nd.split;
            queries.push_back(q);
            if (queries.size() > 600) break;
        }

        for (const Point3& q : queries) {
            const std::vector<std::uint32_t> ref = reference_knn(tree, q, 300);
            const NearestHit h = tree.nearest(q);
            const std::uint32_t index = tree.cloud_indices()[h.tree_position];
            ASSERT_EQ(index, ref[0]);
            ASSERT_EQ(h.sq_dist, sq_dist(cloud[ref[0]], q));
            ASSERT_TRUE(h.point.x == cloud[index].x && h.point.y == cloud[index].y &&
                        h.point.z == cloud[index].z);

            // Both ways of keeping the k best: sorted insertion up to
            // KNN_SORTED_MAX, selection above it.
            for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{16},
                                    std::uint64_t{40}, KdTree::KNN_SORTED_MAX,
                                    KdTree::KNN_SORTED_MAX + 1, std::uint64_t{300}}) {
                KnnBuffer b(k);
                run_knn(tree, q, b);
                ASSERT_EQ(b.count, std::min<std::size_t>(k, n));
                for (std::size_t j = 0; j < b.count; ++j) {
                    ASSERT_EQ(b.cloud_indices[j], ref[j]) << "k = " << k << " entry " << j;
                    ASSERT_EQ(b.sq_dists[j], sq_dist(cloud[ref[j]], q)) << "k = " << k << " entry " << j;
                }
            }
        }
    }
}

// A seed never changes the hit: whatever the seed, the seeded search returns
// the point the brute-force oracle ranks first (distance, then the order the
// search from the root meets the points), at the same distance and tree
// position as the search from the root. The clouds are full of equal
// distances, and the seeds include every point at the nearest distance that
// ranks after the hit: a seed bound that left out points at exactly the
// seed's distance would keep such a seed, or skip the hit's subtree.
TEST(KdTreeSearch, SeededSearchReturnsTheHitOfTheSearchFromTheRoot) {
    std::vector<std::vector<Point3>> clouds{lattice_cloud(3000, 6, 61), lattice_cloud(700, 2, 62),
                                            uniform_cloud(1500, 63), uniform_cloud(9, 64)};
    std::vector<Point3> grid;  // every point of a 9 × 9 × 9 integer grid, shuffled
    for (int x = 0; x < 9; ++x)
        for (int y = 0; y < 9; ++y)
            for (int z = 0; z < 9; ++z) grid.push_back({double(x), double(y), double(z)});
    std::shuffle(grid.begin(), grid.end(), std::mt19937(65));
    clouds.push_back(grid);
    std::vector<Point3> clustered = uniform_cloud(300, 66);  // leaves of coincident points
    clustered.insert(clustered.end(), 900, Point3{0.5, 0.25, 0.75});
    std::shuffle(clustered.begin(), clustered.end(), std::mt19937(67));
    clouds.push_back(clustered);

    std::mt19937_64 rng(68);
    std::size_t tie_seeds = 0;
    for (const auto& cloud : clouds) {
        const KdTree tree{std::span<const Point3>(cloud)};
        const std::size_t n = tree.size();
        // Queries on the grid of half steps (equidistant from many points),
        // at cloud points, and anywhere.
        std::vector<Point3> queries;
        std::uniform_int_distribution<int> half(-2, 18);
        for (int i = 0; i < 120; ++i) queries.push_back({0.5 * half(rng), 0.5 * half(rng), 0.5 * half(rng)});
        for (std::size_t i = 0; i < n; i += std::max<std::size_t>(1, n / 40)) queries.push_back(cloud[i]);
        std::uniform_real_distribution<double> u(-1.0, 9.0);
        for (int i = 0; i < 40; ++i) queries.push_back({u(rng), u(rng), u(rng)});

        std::uniform_int_distribution<std::uint32_t> any(0, static_cast<std::uint32_t>(n - 1));
        for (const Point3& q : queries) {
            const std::uint32_t expected = reference_knn(tree, q, 1)[0];
            const NearestHit root = tree.nearest(q);
            ASSERT_EQ(tree.cloud_indices()[root.tree_position], expected);
            std::vector<std::uint32_t> seeds{0, static_cast<std::uint32_t>(n - 1), any(rng), any(rng),
                                             root.tree_position};
            for (std::uint32_t p = 0; p < n; ++p) {
                if (sq_dist(tree.points()[p], q) == root.sq_dist && p != root.tree_position) {
                    seeds.push_back(p);
                    ++tie_seeds;
                }
            }
            for (std::uint32_t seed : seeds) {
                const NearestHit h = tree.nearest(q, seed);
                ASSERT_EQ(tree.cloud_indices()[h.tree_position], expected) << "seed " << seed;
                ASSERT_EQ(h.tree_position, root.tree_position) << "seed " << seed;
                ASSERT_EQ(h.sq_dist, root.sq_dist) << "seed " << seed;
                ASSERT_TRUE(h.point.x == root.point.x && h.point.y == root.point.y && h.point.z == root.point.z);
            }
        }
    }
    EXPECT_GT(tie_seeds, 1000u);  // the case the test is about did come up
}

// nearest_apart returns the hit of the search from the root, and a lower
// bound of every other point's squared distance that is no mere formality:
// on clouds with and without duplicates it equals the second-nearest
// distance for many queries, and is never above it.
TEST(KdTreeSearch, NearestApartBoundsEveryOtherPoint) {
    std::vector<Point3> clustered = uniform_cloud(300, 91);  // leaves of coincident points
    clustered.insert(clustered.end(), 40, Point3{0.5, 0.25, 0.75});
    std::shuffle(clustered.begin(), clustered.end(), std::mt19937(92));
    const std::vector<std::vector<Point3>> clouds{uniform_cloud(2000, 93), lattice_cloud(1500, 6, 94), clustered,
                                                  uniform_cloud(1, 95)};
    std::mt19937_64 rng(96);
    std::size_t exact = 0, queries = 0;
    for (const auto& cloud : clouds) {
        const KdTree tree{std::span<const Point3>(cloud)};
        const std::size_t n = tree.size();
        std::uniform_real_distribution<double> u(-0.5, 6.5);
        std::uniform_int_distribution<std::uint32_t> any(0, static_cast<std::uint32_t>(n - 1));
        std::vector<Point3> qs;
        for (int i = 0; i < 150; ++i) qs.push_back({u(rng), u(rng), u(rng)});
        for (int i = 0; i < 50; ++i) qs.push_back(cloud[any(rng)]);
        for (const Point3& q : qs) {
            const NearestHit root = tree.nearest(q);
            for (const std::uint32_t seed : {0u, any(rng), root.tree_position}) {
                double others = -1.0;
                const NearestHit h = tree.nearest_apart(q, seed, others);
                ASSERT_EQ(h.tree_position, root.tree_position);
                ASSERT_EQ(h.sq_dist, root.sq_dist);
                double second = INF;
                for (std::uint32_t p = 0; p < n; ++p) {
                    if (p != h.tree_position) second = std::min(second, sq_dist(tree.points()[p], q));
                }
                ASSERT_LE(others, second) << "seed " << seed;
                ASSERT_GE(others, h.sq_dist);
                exact += others == second;
                ++queries;
            }
        }
    }
    EXPECT_GT(exact, queries / 3);
}

// When every distance overflows, a seeded search keeps the starting hit of
// the search from the root, tree position 0.
TEST(KdTreeSearch, SeededSearchOfOverflowingDistancesKeepsTheStartingHit) {
    const std::vector<Point3> cloud{{1.5e308, 0, 0}, {-1.5e308, 0, 0}, {1e308, 1e308, 0}};
    const KdTree tree{std::span<const Point3>(cloud)};
    for (std::uint32_t seed = 0; seed < 3; ++seed) {
        const NearestHit h = tree.nearest({-1.7e308, 1.7e308, 1.7e308}, seed);
        EXPECT_EQ(h.sq_dist, INF);
        EXPECT_EQ(h.tree_position, 0u);
    }
}

TEST(KdTreeSearch, QueryAtADuplicatedPointFindsDistanceZeroFirst) {
    std::vector<Point3> cloud = uniform_cloud(200, 41);
    for (int i = 0; i < 30; ++i) cloud.push_back(cloud[7]);
    const KdTree tree{std::span<const Point3>(cloud)};
    KnnBuffer b(40);
    run_knn(tree, cloud[7], b);
    ASSERT_EQ(b.count, 40u);
    for (std::size_t j = 0; j < 31; ++j) {
        EXPECT_EQ(b.sq_dists[j], 0.0);
        const std::uint32_t c = b.cloud_indices[j];
        EXPECT_TRUE(c == 7 || c >= 200) << c;
    }
    EXPECT_GT(b.sq_dists[31], 0.0);
    EXPECT_EQ(tree.nearest(cloud[7]).sq_dist, 0.0);
}

// Large clouds are built on the worker pool (on several workers, clouds of a
// few thousand points too): the tree must be the one the build on the
// calling thread gives, field for field, for any worker count.
TEST(KdTreeStructure, PooledBuildEqualsTheSerialBuild) {
    using tarnu::testing::bit_identical;
    using tarnu::testing::run_forked;
    constexpr std::size_t N = 200000;
    std::vector<std::pair<const char*, std::vector<Point3>>> clouds;
    clouds.emplace_back("uniform", uniform_cloud(N, 51));
    {
        // A height field on a coarse grid: many equal x, y and z, and a
        // lowest z of 0.0 and -0.0 mixed, so that which zero bounds a box
        // depends on the scan order.
        std::mt19937_64 rng(52);
        std::uniform_int_distribution<int> g(0, 300);
        std::vector<Point3> surface(N);
        for (auto& p : surface) {
            const double x = g(rng) / 300.0, y = g(rng) / 300.0;
            double z = std::max(0.0, std::round(64.0 * std::sin(5.0 * x) * std::cos(3.0 * y)) / 64.0);
            if (z == 0.0 && (rng() & 1)) z = -0.0;
            p = Point3{x, y, z};
        }
        clouds.emplace_back("surface", std::move(surface));
    }
    clouds.emplace_back("lattice", lattice_cloud(N, 20, 53));
    {
        // Most points coincide: oversized leaves among the upper nodes.
        std::vector<Point3> cluster(120000, Point3{0.25, 0.5, -0.75});
        const std::vector<Point3> rest = uniform_cloud(N - cluster.size(), 54);
        cluster.insert(cluster.end(), rest.begin(), rest.end());
        std::shuffle(cluster.begin(), cluster.end(), std::mt19937(55));
        clouds.emplace_back("cluster", std::move(cluster));
    }
    clouds.emplace_back("coincident", std::vector<Point3>(N, Point3{1.0, -2.0, 3.0}));
    clouds.emplace_back("uniform, 5000 points", uniform_cloud(5000, 56));
    clouds.emplace_back("lattice, 20000 points", lattice_cloud(20000, 8, 57));

    for (const auto& [name, cloud] : clouds) {
        const std::span<const Point3> span(cloud);
        const std::vector<double> serial =
            KdTreeTestAccess::flatten(KdTree(span, KdTree::SerialBuild{}));
        const KdTree pooled(span);
        check_structure(pooled, cloud);
        EXPECT_TRUE(bit_identical(KdTreeTestAccess::flatten(pooled), serial)) << name;
        for (const char* workers : {"1", "8"}) {
            const std::vector<double> forked =
                run_forked(workers, [&] { return KdTreeTestAccess::flatten(KdTree(span)); });
            EXPECT_TRUE(bit_identical(forked, serial)) << name << ", " << workers << " workers";
        }
    }
}
