#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "method_defaults.hpp"
#include "registration/bulk_frame.hpp"
#include "registration/normalization.hpp"

using namespace tarnu;

namespace {

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ComputeNormalization, SinglePointsFallBackToUnitScale) {
    const std::vector<Point3> s{{1.5, -2.0, 3.0}}, t{{4.0, 5.0, -6.0}};
    const Normalization n = compute_normalization(s, t, true);
    EXPECT_EQ(n.scale, 1.0);
    EXPECT_EQ(n.source_offset.x, 1.5);
    EXPECT_EQ(n.target_offset.z, -6.0);
    const auto ns = normalize_points(s, n.source_offset, n.scale);
    EXPECT_EQ(ns[0].x, 0.0);
    EXPECT_EQ(ns[0].y, 0.0);
    EXPECT_EQ(ns[0].z, 0.0);
}

// 25 copies of a value far from the origin sum and divide to a mean a few
// units in the last place away from it; the mean stays the point itself, so
// that coincident points normalise to exactly 0.
TEST(ComputeNormalization, CoincidentPointsFarOutHaveThemselvesAsCentroid) {
    const std::vector<Point3> t{{0.1, 0.2, 0.3}, {1.0, 0.5, 0.2}, {-0.5, 1.0, 0.7}};
    for (const double v : {-1e100, 1e160, -1e200, 3e300}) {
        const std::vector<Point3> s(25, Point3{v, v, -v});
        for (const bool normalize : {true, false}) {
            const Normalization n = compute_normalization(s, t, normalize);
            EXPECT_EQ(n.source_centroid.x, v) << v;
            EXPECT_EQ(n.source_centroid.z, -v) << v;
            for (const Point3& p : normalize_points(s, n.source_offset, n.scale)) {
                if (normalize) {
                    EXPECT_EQ(p.x, 0.0) << v;
                }
            }
        }
    }
}

TEST(ComputeNormalization, ScaleIsTheLargerDiagonal) {
    const std::vector<Point3> s{{0, 0, 0}, {3, 4, 0}}, t{{0, 0, 0}, {1, 1, 1}};
    EXPECT_EQ(compute_normalization(s, t, true).scale, 5.0);
    EXPECT_EQ(compute_normalization(t, s, true).scale, 5.0);
}

// Boxes whose squared diagonal overflows or leaves the normal range still
// get their length; the plain formula serves everywhere else.
TEST(ComputeNormalization, HugeAndTinyBoxesGetTheirDiagonal) {
    for (const double k : {1e-320, 1e-300, 1e-160, 1e160, 1e300}) {
        const std::vector<Point3> s{{0, 0, 0}, {3 * k, 4 * k, 0}}, t{{0, 0, 0}, {k, k, k}};
        const double expected = 5.0 * k;
        EXPECT_NEAR(compute_normalization(s, t, true).scale, expected, 1e-15 * expected) << k;
    }
    const std::vector<Point3> s{{0, 0, 0}, {3, 4, 0}}, t{{0, 0, 0}, {1, 1, 1}};
    EXPECT_EQ(compute_normalization(s, t, true).scale, 5.0);
}

TEST(ComputeNormalization, CentroidSumsThatOverflowAreFormedScaled) {
    std::vector<Point3> s(64, Point3{1e307, -1e307, 2.5});
    s.push_back({-1e307, 0.0, 3.5});
    const std::vector<Point3> t{{0, 0, 0}, {1, 1, 1}};
    const Normalization n = compute_normalization(s, t, true);
    EXPECT_NEAR(n.source_centroid.x, 63.0 / 65.0 * 1e307, 1e292);
    EXPECT_NEAR(n.source_centroid.y, -64.0 / 65.0 * 1e307, 1e292);
    // A component whose sum stays finite is the plain mean.
    EXPECT_EQ(n.source_centroid.z, (2.5 * 64 + 3.5) / 65.0);
}

TEST(ComputeNormalization, OverflowingBoxFallsBackToUnitScale) {
    const std::vector<Point3> s{{-1e308, 0, 0}, {1e308, 1, 0}}, t{{0, 0, 0}, {1, 1, 1}};
    const Normalization n = compute_normalization(s, t, true);
    EXPECT_EQ(n.scale, 1.0);
    EXPECT_EQ(n.source_offset.x, n.source_centroid.x);
    EXPECT_EQ(n.source_offset.y, 0.5);
    EXPECT_EQ(n.target_offset.z, 0.5);
}

TEST(ComputeNormalization, OffIsAnExactCopyAndCentroidsStillCount) {
    const std::vector<Point3> s{{0.1, 0.2, 0.3}, {1e-300, -7.25, 3.0}}, t{{10, 20, 30}, {11, 21, 31}};
    const Normalization n = compute_normalization(s, t, false);
    EXPECT_EQ(n.scale, 1.0);
    EXPECT_TRUE(same_bits(n.source_offset.x, 0.0));
    const auto ns = normalize_points(s, n.source_offset, n.scale);
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_TRUE(same_bits(ns[i].x, s[i].x) && same_bits(ns[i].y, s[i].y) &&
                    same_bits(ns[i].z, s[i].z));
    }
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.init = InitialTransform::centroids();
    const Similarity t0 = initial_transform_normalized(n, c);
    EXPECT_EQ(t0.translation[0], 10.5 - (0.1 + 1e-300) / 2.0);
    EXPECT_EQ(t0.translation[2], 30.5 - 1.65);
}

TEST(NormalizePoints, DividesBeforeSubtracting) {
    // p/S − c/S and (p − c)/S differ in the last bits here.
    const std::vector<Point3> p{{0.7, 0.0, 0.0}};
    const Point3 offset{0.1 / 3.0, 0.0, 0.0};
    const auto out = normalize_points(p, offset, 3.0);
    EXPECT_TRUE(same_bits(out[0].x, 0.7 / 3.0 - 0.1 / 3.0));
}

TEST(InitialTransform, StartScaleFollowsEstimateScale) {
    const std::vector<Point3> s{{0, 0, 0}, {1, 2, 2}}, t{{0, 0, 0}, {2, 1, 2}};
    const Normalization n = compute_normalization(s, t, true);
    Similarity m;
    m.scale = 2.5;
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.init = InitialTransform::from_matrix(m);
    EXPECT_EQ(initial_transform_normalized(n, c).scale, 1.0);
    c.estimate_scale = true;
    c.scale_bounds = {0.1, 2.0};
    EXPECT_EQ(initial_transform_normalized(n, c).scale, 2.0);
    c.init = InitialTransform::identity();
    c.scale_bounds = {2.0, 3.0};
    EXPECT_EQ(initial_transform_normalized(n, c).scale, 2.0);
}

}  // namespace

namespace {

std::vector<Point3> cube(std::size_t n, unsigned seed, const Point3& at) {
    std::vector<Point3> out;
    unsigned s = seed;
    auto next = [&s] {
        s = s * 1664525u + 1013904223u;
        return static_cast<double>(s >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    };
    for (std::size_t i = 0; i < n; ++i) out.push_back({at.x + next(), at.y + next(), at.z + next()});
    return out;
}

}  // namespace

// The bulk: the medians and twice the interquartile ranges, unmoved by a few
// points anywhere.
TEST(BulkFrame, BulkOfACloudIgnoresAFewFarPoints) {
    std::vector<Point3> c = cube(4001, 3, {1e6, -2e6, 5.0});
    const CloudBulk plain = cloud_bulk(c);
    EXPECT_NEAR(plain.median.x, 1e6, 0.05);
    EXPECT_NEAR(plain.median.z, 5.0, 0.05);
    EXPECT_NEAR(plain.diagonal, 2.0 * std::sqrt(3.0), 0.1);
    for (int i = 0; i < 40; ++i) c[static_cast<std::size_t>(97 * i)] = {1e300, -1e300, 1e300};
    const CloudBulk with_far = cloud_bulk(c);
    EXPECT_NEAR(with_far.median.x, 1e6, 0.05);
    EXPECT_NEAR(with_far.diagonal, plain.diagonal, 0.1);
}

// The cheap bound never exceeds the bulk's diagonal, on clouds whose
// quartiles share bins, lie in bins of their own, or sit in a few tight
// clusters; and it is close to it for ordinary clouds, so that they skip the
// order statistics.
TEST(BulkFrame, DiagonalBoundNeverExceedsTheBulk) {
    const auto gaussian_like = [](std::size_t n) {
        std::vector<Point3> c = cube(n, 11, {0.0, 0.0, 0.0});
        const std::vector<Point3> b = cube(n, 12, {0.0, 0.0, 0.0}), d = cube(n, 13, {0.0, 0.0, 0.0});
        for (std::size_t i = 0; i < n; ++i) {
            c[i] = {c[i].x + b[i].x + d[i].x, c[i].y + b[i].y + d[i].y, 3.0 * (c[i].z + b[i].z + d[i].z)};
        }
        return c;
    };
    std::vector<Point3> far = cube(4001, 3, {1e6, -2e6, 5.0});
    for (int i = 0; i < 40; ++i) far[static_cast<std::size_t>(97 * i)] = {1e300, -1e300, 1e300};
    std::vector<Point3> clustered = cube(3000, 4, {0.0, 0.0, 0.0});
    for (std::size_t i = 0; i < clustered.size(); ++i) {
        Point3& p = clustered[i];
        if (i % 10 != 0) p = {1e-9 * p.x + static_cast<double>(i % 3), 1e-9 * p.y, 1e-9 * p.z};
    }
    std::vector<Point3> plane = cube(2000, 5, {0.0, 0.0, 7.0});
    for (Point3& p : plane) p.z = 7.0;
    std::vector<Point3> steps;
    for (int i = 0; i < 1000; ++i) steps.push_back({static_cast<double>(i % 4), static_cast<double>(i % 7), 0.5});
    struct Case {
        const char* name;
        std::vector<Point3> cloud;
        double close;  // the least share of the diagonal the bound must reach
    };
    const std::vector<Case> cases = {
        {"uniform cube", cube(5000, 1, {3.0, -4.0, 1e3}), 0.85},
        {"sampled cube", cube(70001, 2, {0.0, 0.0, 0.0}), 0.85},
        {"sums of uniforms", gaussian_like(6000), 0.75},
        {"far points", far, 0.0},
        {"tight clusters", clustered, 0.0},
        {"plane", plane, 0.85},
        {"integer steps", steps, 0.0},
        // Both quartiles are the middle value; its neighbours sit in other bins.
        {"quartiles on one value", {{0.0, 0.0, 0.0}, {50.0, 0.0, 0.0}, {50.0, 0.0, 0.0}, {50.0, 0.0, 0.0},
                                    {64.0, 0.0, 0.0}}, 0.0},
        {"one point", cube(1, 6, {1.0, 2.0, 3.0}), 0.0},
        {"two points", cube(2, 7, {1.0, 2.0, 3.0}), 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double exact = cloud_bulk(c.cloud).diagonal;
        const double below = bulk_diagonal_below(c.cloud);
        EXPECT_GE(below, 0.0);
        EXPECT_LE(below, exact);
        EXPECT_GE(below, c.close * exact);
    }
}

// A pair moves to the bulk frame when its bounding box exceeds 2^10 bulks:
// a stray point at 2^9.5 bulks keeps the normalised frame, at 2^10.5 not.
// The bulk frame divides by a power of two at or below the bulk and centres
// each cloud on its median.
TEST(BulkFrame, ChosenWhenFarPointsSetTheBox) {
    const std::vector<Point3> source = cube(1000, 5, {0.0, 0.0, 0.0});
    std::vector<Point3> near = cube(1000, 7, {0.5, 0.0, 0.0});
    const double bulk = std::fmax(cloud_bulk(source).diagonal, cloud_bulk(near).diagonal);
    for (const double exponent : {9.5, 9.999, 10.001, 10.5}) {
        SCOPED_TRACE(exponent);
        std::vector<Point3> target = near;
        target.push_back({bulk * std::exp2(exponent), 0.0, 0.0});
        const Normalization norm = compute_normalization(source, target, true);
        const std::optional<Normalization> frame = bulk_normalization(source, target, norm, true);
        if (exponent < 10.0) {
            EXPECT_FALSE(frame.has_value());
            continue;
        }
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->scale, std::ldexp(1.0, std::ilogb(bulk)));
        const CloudBulk t = cloud_bulk(target);
        EXPECT_EQ(frame->target_offset.x, t.median.x / frame->scale);
        EXPECT_EQ(frame->source_centroid.x, norm.source_centroid.x);
        EXPECT_FALSE(bulk_normalization(source, target, norm, false).has_value());
    }
}
