#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "search/spatial_order.hpp"

using namespace tarnu;

namespace {

bool is_permutation_of_indices(const std::vector<std::uint32_t>& order, std::size_t n) {
    std::vector<std::uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> iota(n);
    std::iota(iota.begin(), iota.end(), 0u);
    return sorted == iota;
}

TEST(SpatialOrder, IsAPermutationThatKeepsNeighboursTogether) {
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> pts(20000);
    for (Point3& p : pts) p = {u(rng), u(rng), 0.1 * u(rng)};
    const auto order = spatial_order(pts);
    ASSERT_TRUE(is_permutation_of_indices(order, pts.size()));
    // Consecutive points of the order are far closer than in input order.
    auto mean_step = [&](auto index) {
        double sum = 0.0;
        for (std::size_t k = 1; k < pts.size(); ++k) {
            const Point3 &a = pts[index(k - 1)], &b = pts[index(k)];
            sum += std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) +
                             (a.z - b.z) * (a.z - b.z));
        }
        return sum / static_cast<double>(pts.size() - 1);
    };
    const double curve = mean_step([&](std::size_t k) { return order[k]; });
    const double input = mean_step([](std::size_t k) { return k; });
    EXPECT_LT(curve, input / 10.0);
}

// Small clouds are ordered by two counting passes over halves of the cell
// code, large ones by counting cells; both are the order by (cell code,
// index). A cloud doubled with copies of its own points keeps its box and
// codes, so its order restricted to the original indices is the order of the
// original cloud.
TEST(SpatialOrder, SortingAndCountingGiveTheSameOrder) {
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> small(20000);
    for (Point3& p : small) p = {u(rng), u(rng), 0.1 * u(rng)};
    std::vector<Point3> doubled = small;
    doubled.insert(doubled.end(), small.begin(), small.end());
    const auto by_sort = spatial_order(small);
    const auto by_count = spatial_order(doubled);
    ASSERT_TRUE(is_permutation_of_indices(by_count, doubled.size()));
    std::vector<std::uint32_t> restricted;
    for (std::uint32_t i : by_count) {
        if (i < small.size()) restricted.push_back(i);
    }
    EXPECT_EQ(restricted, by_sort);
}

TEST(SpatialOrder, DegenerateCloudsKeepTheirIndexOrder) {
    const std::vector<std::vector<Point3>> clouds = {
        {},
        {{1, 2, 3}},
        std::vector<Point3>(50, {0.5, 0.5, 0.5}),
        {{-1e308, 0, 0}, {1e308, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : clouds) {
        const auto order = spatial_order(c);
        ASSERT_TRUE(is_permutation_of_indices(order, c.size()));
    }
    const auto same = spatial_order(clouds[2]);
    for (std::size_t k = 0; k < same.size(); ++k) EXPECT_EQ(same[k], k);
}

}  // namespace
