/*
 * Tests median and the target spacing. median averages the two middle values, ranks NaN above
 * every number, reorders its input in place and keeps its values. The target spacing is the median
 * over all points of a per-point value. For robust ICP that value is the median distance to the
 * nearest other points. For robust point-to-plane it is the median absolute offset of those
 * neighbours along the point's normal. The result must have the same bits for any worker count,
 * which forked children with different thread counts check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "clouds.hpp"
#include "forked_run.hpp"
#include "geometry/median.hpp"
#include "registration/target_spacing.hpp"
#include "search/kdtree.hpp"

using namespace tarnu;
using tarnu::testing::uniform_cloud;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Grouped as (dx² + dy²) + dz². The results are compared with EXPECT_EQ, so the rounding must
// match.
double dist(const Point3& a, const Point3& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt((dx * dx + dy * dy) + dz * dz);
}

// Median from a full sort, the lower middle taken directly.
double sorted_median(std::vector<double> v) {
    // An empty list gives 0, as median does for {}.
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    if (v.size() % 2 == 1) return v[mid];
    // The two middle values are summed before halving, so (1e308 + 1.7e308) · 0.5 overflows to
    // infinity, as the cases expect.
    return (v[mid] + v[mid - 1]) * 0.5;
}

}  // namespace

TEST(Median, SmallCases) {
    struct Case {
        std::vector<double> values;
        double expected;
    };
    // For {2, 2, 1, 5, 5, 5} the sorted middles are 2 and 5, giving 3.5. For {−INF, 3, INF} the
    // single middle is 3.
    const Case cases[] = {
        {{}, 0.0},
        {{5.0}, 5.0},
        {{3.0, 1.0, 2.0}, 2.0},
        {{4.0, 1.0, 3.0, 2.0}, 2.5},
        {{7.0, 7.0}, 7.0},
        {{-1.0, 9.0}, 4.0},
        {{2.0, 2.0, 1.0, 5.0, 5.0, 5.0}, 3.5},
        // The two middle values are summed before halving.
        {{1e308, 1.7e308}, INF},
        {{-INF, 3.0, INF}, 3.0},
    };
    for (const Case& c : cases) {
        std::vector<double> v = c.values;
        EXPECT_EQ(median(v), c.expected) << "n = " << c.values.size();
    }
}

// NaN ranks above every number, wherever it stands in the input.
TEST(Median, NaNRanksAboveEveryNumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values;
        double expected;  // NaN: the median is NaN
    };
    // NaN sorts last. {nan, 1, 2} becomes 1, 2, nan with middle 2. {nan, 4} averages 4 and NaN to
    // NaN. The eight-value case has middles 4 and 5, giving 4.5.
    const Case cases[] = {
        {{nan}, nan},
        {{nan, 1.0, 2.0}, 2.0},
        {{3.0, nan, 1.0, 2.0}, 2.5},
        {{nan, nan, 1.0}, nan},
        {{nan, 4.0}, nan},
        {{nan, nan, 5.0, 1.0, nan, 3.0, 2.0, 4.0}, 4.5},
        {{nan, 5.0, nan, 1.0, 2.0, 3.0, 4.0}, 4.0},
    };
    for (const Case& c : cases) {
        std::vector<double> order = c.values;
        // The comparator puts NaN last, and next_permutation then walks every ordering, so the
        // median must not depend on where a NaN sits.
        std::sort(order.begin(), order.end(), [](double a, double b) { return a < b || (!std::isnan(a) && std::isnan(b)); });
        do {
            std::vector<double> v = order;
            const double m = median(v);
            if (std::isnan(c.expected)) {
                EXPECT_TRUE(std::isnan(m)) << "n = " << c.values.size();
            } else {
                EXPECT_EQ(m, c.expected) << "n = " << c.values.size();
            }
        } while (std::next_permutation(order.begin(), order.end(), [](double a, double b) {
            return a < b || (!std::isnan(a) && std::isnan(b));
        }));
    }
    // Long inputs go through the library's selection, not its short-range sort.
    std::mt19937_64 rng(8);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int round = 0; round < 50; ++round) {
        std::vector<double> v(301);
        // About 30% NaN in 301 values. The median is the element at index 150 with NaNs last: a
        // number when more than 150 values are numbers, NaN otherwise. The count is odd, so no
        // averaging happens.
        for (double& x : v) x = u(rng) < 0.3 ? nan : u(rng);
        std::vector<double> numbers;
        for (double x : v) if (!std::isnan(x)) numbers.push_back(x);
        std::sort(numbers.begin(), numbers.end());
        const double m = median(v);
        if (numbers.size() > 150) {
            EXPECT_EQ(m, numbers[150]);
        } else {
            EXPECT_TRUE(std::isnan(m));
        }
    }
}

TEST(Median, AgreesWithSortingAndKeepsTheValues) {
    std::mt19937_64 rng(7);
    // Every size from 1 to 39, then steps of 37 up to 299.
    for (std::size_t n = 1; n < 300; n += (n < 40 ? 1 : 37)) {
        for (int coarse = 0; coarse < 2; ++coarse) {
            std::vector<double> v(n);
            std::uniform_real_distribution<double> u(-10.0, 10.0);
            // Dividing by 4 and rounding leaves only a few distinct values, so duplicates are
            // many.
            for (double& x : v) x = coarse ? std::round(u(rng) / 4.0) : u(rng);  // duplicates
            std::vector<double> work = v;
            EXPECT_EQ(median(work), sorted_median(v)) << "n = " << n;
            std::sort(work.begin(), work.end());
            std::sort(v.begin(), v.end());
            // Sorting both lists shows the input was only reordered, with no value lost or
            // changed.
            EXPECT_EQ(work, v) << "median must only reorder";
        }
    }
}

TEST(Spacing, SmallTargets) {
    // A single point has no other point, so its spacing is 0.
    const std::vector<Point3> one{{1.0, 2.0, 3.0}};
    const std::vector<Point3> two{{0.0, 0.0, 0.0}, {0.3, -0.4, 1.2}};
    const double d = dist(two[0], two[1]);
    struct Case {
        const std::vector<Point3>* cloud;
        Method method;
        std::uint64_t nu_neighbors;
        double expected;
    };
    // With only one other point, 7 and 2 neighbours both give its distance d.
    const Case cases[] = {
        {&one, Method::RobustIcp, 7, 0.0},
        {&one, Method::RobustPointToPlane, 7, 0.0},
        {&two, Method::RobustIcp, 7, d},
        {&two, Method::RobustIcp, 2, d},
        // Plane offsets along z of the two points: |1.2| both ways.
        {&two, Method::RobustPointToPlane, 7, 1.2},
    };
    for (const Case& c : cases) {
        const KdTree tree{std::span<const Point3>(*c.cloud)};
        // The normals are only read by the point-to-plane method.
        const std::vector<Point3> normals(c.cloud->size(), Point3{0.0, 0.0, 1.0});
        EXPECT_EQ(target_spacing(c.method, *c.cloud, tree, normals, c.nu_neighbors), c.expected);
    }
}

TEST(Spacing, FewerPointsThanNeighboursUsesAllOthers) {
    // nu_neighbors = 7 on 5 points: each value is the median of the four
    // distances to the other points.
    const std::vector<Point3> cloud{{0, 0, 0}, {1, 0, 0}, {0, 2.5, 0}, {0, 0, 4}, {3, 3, 1}};
    const KdTree tree{std::span<const Point3>(cloud)};
    std::vector<double> per_point;
    MedianScratch scratch(5);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        std::vector<double> others;
        for (std::size_t j = 0; j < cloud.size(); ++j) {
            if (j != i) others.push_back(dist(cloud[i], cloud[j]));
        }
        // With only four others, the per-point median averages the middle two of the four
        // distances.
        const double expected = sorted_median(others);
        EXPECT_EQ(median_neighbor_distance(cloud, tree, scratch, i), expected) << i;
        per_point.push_back(expected);
    }
    // The spacing is the median of the per-point medians. Robust ICP does not need normals, so an
    // empty list is passed.
    EXPECT_EQ(target_spacing(Method::RobustIcp, cloud, tree, {}, 7), sorted_median(per_point));
}

TEST(Spacing, CoincidentPairsGiveZero) {
    std::vector<Point3> cloud = uniform_cloud(50, 3);
    // The doubled cloud gives every point an exact copy. With nu_neighbors 2, the one other
    // neighbour is that copy, at distance 0 and offset 0.
    cloud.insert(cloud.end(), cloud.begin(), cloud.end());
    const KdTree tree{std::span<const Point3>(cloud)};
    const std::vector<Point3> normals(cloud.size(), Point3{0.6, 0.0, 0.8});
    MedianScratch scratch(2);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        EXPECT_EQ(median_neighbor_distance(cloud, tree, scratch, i), 0.0) << i;
        EXPECT_EQ(median_plane_offset(cloud, tree, normals, scratch, i), 0.0) << i;
    }
    EXPECT_EQ(target_spacing(Method::RobustIcp, cloud, tree, normals, 2), 0.0);
    EXPECT_EQ(target_spacing(Method::RobustPointToPlane, cloud, tree, normals, 2), 0.0);
}

TEST(Spacing, PlaneOffsetsMatchTheirDefinition) {
    // Points of z = 0 have offset 0 exactly from the normal (0, 0, 1); a
    // random cloud with random unit normals matches a brute-force median.
    std::vector<Point3> flat = uniform_cloud(200, 4);
    // Flattening to z = 0 makes every offset along (0, 0, 1) exactly 0.
    for (Point3& p : flat) p.z = 0.0;
    {
        const KdTree tree{std::span<const Point3>(flat)};
        const std::vector<Point3> normals(flat.size(), Point3{0.0, 0.0, 1.0});
        MedianScratch scratch(7);
        for (std::size_t i = 0; i < flat.size(); ++i) {
            EXPECT_EQ(median_plane_offset(flat, tree, normals, scratch, i), 0.0);
        }
    }
    const std::vector<Point3> cloud = uniform_cloud(300, 5);
    std::vector<Point3> normals = uniform_cloud(300, 6);
    // The normals are random directions scaled to unit length.
    for (Point3& n : normals) {
        const double len = std::sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
        n = Point3{n.x / len, n.y / len, n.z / len};
    }
    const KdTree tree{std::span<const Point3>(cloud)};
    MedianScratch scratch(7);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        // The six nearest other points (distances are distinct here).
        std::vector<std::pair<double, std::size_t>> order;
        for (std::size_t j = 0; j < cloud.size(); ++j) {
            if (j != i) order.push_back({dist(cloud[i], cloud[j]), j});
        }
        // The distances here are distinct, so sorting by distance gives a single nearest six.
        std::sort(order.begin(), order.end());
        std::vector<double> offsets, dists;
        for (std::size_t r = 0; r < 6; ++r) {
            const Point3& c = cloud[order[r].second];
            const Point3& q = cloud[i];
            const Point3& n = normals[i];
            offsets.push_back(
                std::fabs(((c.x - q.x) * n.x + (c.y - q.y) * n.y) + (c.z - q.z) * n.z));
            dists.push_back(order[r].first);
        }
        ASSERT_EQ(median_plane_offset(cloud, tree, normals, scratch, i), sorted_median(offsets)) << i;
        ASSERT_EQ(median_neighbor_distance(cloud, tree, scratch, i), sorted_median(dists)) << i;
    }
}

TEST(Spacing, SameBitsForAnyWorkerCount) {
    auto compute = [] {
        std::vector<Point3> cloud = uniform_cloud(60000, 8);
        // Copies of every third point among the first 15000 add zero distances and ties.
        for (std::size_t i = 0; i < 5000; ++i) cloud.push_back(cloud[i * 3]);  // duplicates
        std::vector<Point3> normals(cloud.size());
        for (std::size_t i = 0; i < cloud.size(); ++i) {
            const Point3& p = cloud[i];
            const double len = std::sqrt((p.x * p.x + p.y * p.y) + p.z * p.z);
            // Each normal is the point's own direction scaled to unit length.
            normals[i] = Point3{p.x / len, p.y / len, p.z / len};
        }
        const KdTree tree{std::span<const Point3>(cloud)};
        return std::vector<double>{
            target_spacing(Method::RobustIcp, cloud, tree, normals, 7),
            target_spacing(Method::RobustPointToPlane, cloud, tree, normals, 7),
            target_spacing(Method::RobustIcp, cloud, tree, normals, 30)};
    };
    const std::vector<double> serial = tarnu::testing::run_forked("1", compute);
    const std::vector<double> many = tarnu::testing::run_forked("8", compute);
    ASSERT_EQ(serial.size(), 3u);
    // A positive spacing rules out a trivially equal all-zero result.
    EXPECT_GT(serial[0], 0.0);
    EXPECT_TRUE(tarnu::testing::bit_identical(serial, many));
    // A third count, 5, checks a worker count that does not divide the work evenly.
    EXPECT_TRUE(tarnu::testing::bit_identical(serial, tarnu::testing::run_forked("5", compute)));
}
