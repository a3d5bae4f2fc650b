#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "clouds.hpp"
#include "forked_run.hpp"
#include "normals/normal_estimation.hpp"
#include "search/kdtree.hpp"

using namespace tarnu;
using tarnu::testing::uniform_cloud;
namespace forked = tarnu::testing;

namespace {

double dot(const Point3& a, const Point3& b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }
double norm(const Point3& a) { return std::sqrt(dot(a, a)); }
Point3 sub(const Point3& a, const Point3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Point3 cross(const Point3& a, const Point3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool same_bits(const Point3& a, const Point3& b) {
    return std::memcmp(&a, &b, sizeof(Point3)) == 0;
}

void expect_unit_or_up(const Point3& n) {
    const bool up = n.x == 0.0 && n.y == 0.0 && n.z == 1.0;
    EXPECT_TRUE(up || std::abs(norm(n) - 1.0) < 1e-12) << n.x << " " << n.y << " " << n.z;
}

}  // namespace

TEST(EstimateNormals, ChecksInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Point3> empty;
    const std::vector<Point3> good = uniform_cloud(10, 1);
    std::vector<Point3> with_nan = good;
    with_nan[4].y = nan;

    struct Case {
        std::vector<Point3> cloud;
        std::uint64_t k;
        RegistrationError expected;
    };
    std::vector<Case> cases{
        {empty, 0, RegistrationError::target_empty()},
        {empty, 2, RegistrationError::target_empty()},
        {empty, 30, RegistrationError::target_empty()},
        {good, 0, RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane")},
        {good, 2, RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane")},
        {with_nan, 2, RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane")},
        {with_nan, 3, RegistrationError::non_finite("the point cloud")},
    };
    // One infinite or NaN coordinate anywhere.
    for (std::size_t i : {std::size_t{0}, std::size_t{9}}) {
        for (int axis = 0; axis < 3; ++axis) {
            for (double bad : {inf, -inf, nan}) {
                std::vector<Point3> c = good;
                (axis == 0 ? c[i].x : (axis == 1 ? c[i].y : c[i].z)) = bad;
                cases.push_back({c, 30, RegistrationError::non_finite("the point cloud")});
            }
        }
    }
    for (const Case& c : cases) {
        const auto r = estimate_normals(c.cloud, c.k);
        ASSERT_FALSE(r.has_value()) << "k = " << c.k;
        EXPECT_EQ(r.error(), c.expected) << r.error().message();
    }
    EXPECT_EQ(estimate_normals(empty, 3).error().message(), "the target point cloud is empty");
    EXPECT_EQ(estimate_normals(good, 2).error().message(),
              "invalid configuration: estimate_normals needs k >= 3 to fit a plane");
    EXPECT_EQ(estimate_normals(with_nan, 3).error().message(),
              "the point cloud contained a non-finite value");
    EXPECT_TRUE(estimate_normals(good, 3).has_value());
}

TEST(EstimateNormals, PlanesGiveTheirNormal) {
    // Random points of a plane through an offset point; no three neighbours
    // collinear.
    const Point3 normals_of_planes[] = {{0, 0, 1}, {1, 0, 0}, {0.48, -0.6, 0.64}};
    for (const Point3& pn : normals_of_planes) {
        const Point3 a = std::abs(pn.x) < 0.9 ? cross(pn, {1, 0, 0}) : cross(pn, {0, 1, 0});
        const Point3 e1{a.x / norm(a), a.y / norm(a), a.z / norm(a)};
        const Point3 e2 = cross(pn, e1);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> u(-2.0, 2.0);
        std::vector<Point3> cloud(800);
        for (Point3& p : cloud) {
            const double s = u(rng), t = u(rng);
            p = Point3{5.0 + s * e1.x + t * e2.x, -3.0 + s * e1.y + t * e2.y, 0.5 + s * e1.z + t * e2.z};
        }
        for (std::uint64_t k : {3, 10, 30}) {
            const auto r = estimate_normals(cloud, k);
            ASSERT_TRUE(r.has_value());
            ASSERT_EQ(r->size(), cloud.size());
            for (const Point3& n : *r) {
                EXPECT_NEAR(std::abs(dot(n, pn)), 1.0, 1e-9) << "k = " << k;
                expect_unit_or_up(n);
            }
        }
    }
}

TEST(EstimateNormals, TinyClouds) {
    // Three points, k = 3: every normal is perpendicular to their plane.
    const std::vector<Point3> tri{{0, 0, 0}, {2, 0.5, 0}, {0.3, 1, 1}};
    const Point3 c = cross(sub(tri[1], tri[0]), sub(tri[2], tri[0]));
    const auto r3 = estimate_normals(tri, 3);
    ASSERT_TRUE(r3.has_value());
    ASSERT_EQ(r3->size(), 3u);
    for (const Point3& n : *r3) EXPECT_NEAR(std::abs(dot(n, c)) / norm(c), 1.0, 1e-12);

    // Two points with k = 30: both take part in every fit, so each normal is
    // perpendicular to the segment.
    const std::vector<Point3> two{{1, 2, 3}, {2, 4, 3.5}};
    const auto r2 = estimate_normals(two, 30);
    ASSERT_TRUE(r2.has_value());
    ASSERT_EQ(r2->size(), 2u);
    for (const Point3& n : *r2) {
        expect_unit_or_up(n);
        EXPECT_NEAR(dot(n, sub(two[1], two[0])), 0.0, 1e-12);
    }

    // One point: a unit vector or the fallback.
    const std::vector<Point3> one{{4, 5, 6}};
    const auto r1 = estimate_normals(one, 3);
    ASSERT_TRUE(r1.has_value());
    ASSERT_EQ(r1->size(), 1u);
    expect_unit_or_up((*r1)[0]);
}

TEST(EstimateNormals, NormalIFollowsPointIAndMatchesFitNormal) {
    // Curved surface, so the normals differ from point to point. With
    // distinct neighbour distances a reordered input gives the same fits.
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> cloud(3000);
    for (Point3& p : cloud) {
        const double x = u(rng), y = u(rng);
        p = Point3{x, y, 0.3 * std::sin(2.0 * x) * std::cos(1.5 * y) + 0.01 * u(rng)};
    }
    const auto base = estimate_normals(cloud, 12);
    ASSERT_TRUE(base.has_value());

    const KdTree tree{std::span<const Point3>(cloud)};
    KnnBuffer buffer(12);
    for (std::size_t i = 0; i < cloud.size(); i += 7) {
        ASSERT_TRUE(same_bits(fit_normal(cloud, tree, buffer, i), (*base)[i])) << i;
    }

    std::vector<std::size_t> perm(cloud.size());
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), std::mt19937(10));
    std::vector<Point3> shuffled(cloud.size());
    for (std::size_t i = 0; i < cloud.size(); ++i) shuffled[i] = cloud[perm[i]];
    const auto moved = estimate_normals(shuffled, 12);
    ASSERT_TRUE(moved.has_value());
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        ASSERT_TRUE(same_bits((*moved)[i], (*base)[perm[i]])) << i;
    }
}

TEST(EstimateNormals, SameBitsForAnyWorkerCount) {
    auto compute = [] {
        std::vector<Point3> cloud = uniform_cloud(40000, 12);
        for (std::size_t i = 0; i < 3000; ++i) cloud.push_back(cloud[5 * i]);  // duplicates
        const auto r = estimate_normals(cloud, 30);
        std::vector<double> out;
        if (!r) return out;
        for (const Point3& n : *r) {
            out.push_back(n.x);
            out.push_back(n.y);
            out.push_back(n.z);
        }
        return out;
    };
    const std::vector<double> serial = forked::run_forked("1", compute);
    ASSERT_EQ(serial.size(), 43000u * 3);
    EXPECT_TRUE(forked::bit_identical(serial, forked::run_forked("8", compute)));
    EXPECT_TRUE(forked::bit_identical(serial, forked::run_forked("3", compute)));
}

// ---- points far apart in scale ----------------------------------------------

namespace {

constexpr double BIGGEST = std::numeric_limits<double>::max();

bool unit(const Point3& n) { return std::isfinite(norm(n)) && std::abs(norm(n) - 1.0) < 1e-12; }

std::vector<Point3> far_plane(std::size_t n, double centre, double spread) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> c(n);
    for (Point3& p : c) p = Point3{centre + spread * u(rng), spread * u(rng), 0.0};
    return c;
}

}  // namespace

TEST(EstimateNormals, FarPointsLeaveTheOtherNormalsAsTheyWere) {
    // A curved surface about 2.8 across, alone and with points added far
    // beyond it. The surface's neighbour distances are distinct, so each of
    // its points finds the same neighbours in the same order either way and
    // its normal keeps every bit; the added points get unit normals.
    const std::vector<Point3> surface = tarnu::testing::surface_cloud(2000, 4, 1.4);
    const auto alone = estimate_normals(surface, 30);
    ASSERT_TRUE(alone.has_value());

    struct Case {
        const char* name;
        std::vector<Point3> added;
        bool added_is_plane_z;  // the added points form a plane z = 0 of their own
    };
    const std::vector<Case> cases{
        {"1e155", {{1e155, 0, 0}}, false},
        {"1e200", {{1e200, 0, 0}}, false},
        {"largest double", {{BIGGEST, 0, 0}}, false},
        {"minus largest double", {{0, -BIGGEST, 0}}, false},
        {"corner", {{BIGGEST, -BIGGEST, BIGGEST}}, false},
        {"both ends", {{BIGGEST, 0, 0}, {-BIGGEST, 0, 0}}, false},
        {"a plane 1e190 wide at 1e200", far_plane(300, 1e200, 1e190), true},
        {"a plane 1e300 wide at the origin", far_plane(300, 0.0, 1e300), true},
    };
    for (const Case& c : cases) {
        std::vector<Point3> cloud = surface;
        cloud.insert(cloud.end(), c.added.begin(), c.added.end());
        const auto r = estimate_normals(cloud, 30);
        ASSERT_TRUE(r.has_value()) << c.name;
        std::size_t same = 0;
        for (std::size_t i = 0; i < surface.size(); ++i) same += same_bits((*r)[i], (*alone)[i]);
        EXPECT_EQ(same, surface.size()) << c.name;
        for (std::size_t i = surface.size(); i < cloud.size(); ++i) {
            EXPECT_TRUE(unit((*r)[i])) << c.name << " " << i;
            if (c.added_is_plane_z) {
                EXPECT_NEAR(std::abs((*r)[i].z), 1.0, 1e-9) << c.name << " " << i;
            }
        }
    }
}

TEST(EstimateNormals, ATinyPlaneBesideAnOrdinaryPointKeepsItsNormal) {
    // The plane's scatter underflows in the caller's units.
    for (double spread : {1e-130, 1e-200, 1e-300}) {
        std::vector<Point3> cloud = far_plane(500, 0.0, spread);
        cloud.push_back({1.0, 0.0, 0.0});
        const auto r = estimate_normals(cloud, 30);
        ASSERT_TRUE(r.has_value());
        for (std::size_t i = 0; i + 1 < cloud.size(); ++i) {
            ASSERT_NEAR(std::abs((*r)[i].z), 1.0, 1e-9) << spread << " " << i;
        }
        EXPECT_TRUE(unit(r->back())) << spread;
    }
}

TEST(EstimateNormals, CoincidentPointsFarOutGetUnitNormals) {
    // The centroid of repeated values is off by an ulp there, which squares
    // beyond the largest double.
    const Point3 places[] = {{1e160, 1e160, 1e160}, {1e170, 1e170, 1e170}, {1e200, 1e200, 1e200},
                             {-1e300, -1e300, -1e300}, {BIGGEST, BIGGEST, BIGGEST},
                             {1e200, -1e250, BIGGEST}, {-BIGGEST, 0.0, 3.0}};
    for (const Point3& p : places) {
        for (std::uint64_t k : {3, 30}) {
            const auto r = estimate_normals(std::vector<Point3>(25, p), k);
            ASSERT_TRUE(r.has_value());
            for (const Point3& n : *r) EXPECT_TRUE(unit(n)) << p.x << " " << p.y << " " << p.z << " k = " << k;
        }
    }
}

TEST(EstimateNormals, APowerOfTwoScaleChangesNoBit) {
    // Searched and fitted as they are, in a copy scaled to unit extent, or
    // with the fits of the widest neighbourhoods scaled: the same normals.
    const std::vector<Point3> surface = tarnu::testing::surface_cloud(2000, 5, 1.4);
    const auto unit_scale = estimate_normals(surface, 20);
    ASSERT_TRUE(unit_scale.has_value());
    for (int e : {-900, -450, -400, -399, -300, 300, 400, 450, 511, 600, 1023}) {
        std::vector<Point3> scaled = surface;
        for (Point3& p : scaled) p = {std::ldexp(p.x, e), std::ldexp(p.y, e), std::ldexp(p.z, e)};
        const auto r = estimate_normals(scaled, 20);
        ASSERT_TRUE(r.has_value());
        std::size_t same = 0;
        for (std::size_t i = 0; i < surface.size(); ++i) same += same_bits((*r)[i], (*unit_scale)[i]);
        EXPECT_EQ(same, surface.size()) << "2^" << e;
    }
}

// ---- each normal is the eigenvector of its neighbourhood's scatter ----------

namespace {

// The k points of `cloud` nearest to point i, nearest first, by brute force.
std::vector<std::size_t> nearest_by_brute_force(const std::vector<Point3>& cloud, std::size_t i,
                                                std::size_t k) {
    std::vector<std::pair<double, std::size_t>> by_distance;
    for (std::size_t j = 0; j < cloud.size(); ++j) {
        const Point3 d = sub(cloud[j], cloud[i]);
        by_distance.push_back({(d.x * d.x + d.y * d.y) + d.z * d.z, j});
    }
    std::stable_sort(by_distance.begin(), by_distance.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::size_t> out;
    for (std::size_t n = 0; n < k; ++n) out.push_back(by_distance[n].second);
    return out;
}

// The plane fit written out: the neighbours' centroid, their scatter about
// it, the eigen-decomposition asked for eigenvectors, the column of the
// smallest eigenvalue (the earlier column on a tie), scaled to unit length.
Point3 normal_of_scatter(const std::vector<Point3>& cloud, const std::vector<std::size_t>& near) {
    Point3 sum{0.0, 0.0, 0.0};
    for (std::size_t j : near) sum = {sum.x + cloud[j].x, sum.y + cloud[j].y, sum.z + cloud[j].z};
    const double m = static_cast<double>(near.size());
    const Point3 c{sum.x / m, sum.y / m, sum.z / m};
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (std::size_t j : near) {
        const Point3 dp = sub(cloud[j], c);
        const double d[3] = {dp.x, dp.y, dp.z};
        for (int r = 0; r < 3; ++r) {
            for (int s = r; s < 3; ++s) {
                const double v = d[r] * d[s];
                scatter(r, s) += v;
                if (s != r) scatter(s, r) += v;
            }
        }
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3d e = solver.eigenvalues();
    int pick = e(0) > e(1) ? 1 : 0;
    if (std::min(e(0), e(1)) > e(2)) pick = 2;
    const Eigen::Vector3d u = solver.eigenvectors().col(pick);
    const double len = std::sqrt((u(0) * u(0) + u(1) * u(1)) + u(2) * u(2));
    if (len <= 1e-300) return {0.0, 0.0, 1.0};
    return {u(0) / len, u(1) / len, u(2) / len};
}

}  // namespace

TEST(EstimateNormals, EachNormalIsTheEigenvectorOfItsNeighbourhoodsScatter) {
    // Bit for bit, and the sign of a normal is the eigenvector's own: nothing
    // turns normals towards a side. A tilted surface, a cube of scattered points and a
    // cloud smaller than k (every fit uses all of its points).
    const std::vector<Point3> tilted = tarnu::testing::transformed(
        tarnu::testing::rigid_motion({1.0, -2.0, 0.5}, 1.2, {0.3, 0.1, -0.2}),
        tarnu::testing::surface_cloud(400, 6));
    const std::vector<Point3> scattered = uniform_cloud(300, 7);
    const std::vector<Point3> five = uniform_cloud(5, 8);
    struct Case {
        const char* name;
        const std::vector<Point3>& cloud;
        std::uint64_t k;
    };
    const Case cases[] = {{"tilted", tilted, 3},         {"tilted", tilted, 12},
                          {"tilted", tilted, 30},        {"scattered", scattered, 8},
                          {"scattered", scattered, 30},  {"five points", five, 30}};
    std::size_t up = 0, down = 0;
    for (const Case& c : cases) {
        const auto r = estimate_normals(c.cloud, c.k);
        ASSERT_TRUE(r.has_value()) << c.name;
        ASSERT_EQ(r->size(), c.cloud.size());
        const std::size_t k_eff = std::min<std::size_t>(c.k, c.cloud.size());
        for (std::size_t i = 0; i < c.cloud.size(); ++i) {
            const Point3 want = normal_of_scatter(c.cloud, nearest_by_brute_force(c.cloud, i, k_eff));
            const Point3 got = (*r)[i];
            ASSERT_TRUE(same_bits(got, want))
                << c.name << " k = " << c.k << " point " << i << ": got " << got.x << " " << got.y << " "
                << got.z << ", the eigenvector is " << want.x << " " << want.y << " " << want.z;
            (want.z < 0 ? down : up) += 1;
        }
    }
    // Both signs occur, so a rule that orients the normals cannot pass.
    EXPECT_GT(up, 100u);
    EXPECT_GT(down, 100u);
}
