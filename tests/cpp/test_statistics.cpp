/*
 * Tests finish_registration, which turns a RawResult in normalized units into a Registration in
 * input units. It maps the transform back through the Normalization and scales the statistics.
 * With a Welsch kernel it counts inliers as residuals strictly below 3ν. It clears converged when
 * a value overflows on the way back, when the run ended further from the target than it began,
 * when a robust run kept no inlier, or when ν overflows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "method_defaults.hpp"
#include "registration/normalization.hpp"
#include "registration/kernel.hpp"
#include "registration/statistics.hpp"

using namespace tarnu;

namespace {

TEST(FinishRegistration, RoundTripsTheStartTransform) {
    const std::vector<Point3> s{{1, 2, 3}, {4, -1, 0}, {2, 2, 7}}, t{{-3, 0, 1}, {5, 5, 5}};
    // The two clouds only serve to give a Normalization that is not the identity.
    const Normalization n = compute_normalization(s, t, true);
    Similarity m;
    // A rotation of 90° about z, exact in floating point, so the rotation can be compared with ==.
    m.rotation = {0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0};
    m.translation = {0.25, -4.0, 9.5};
    m.scale = 1.7;
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.init = InitialTransform::from_matrix(m);
    c.estimate_scale = true;
    // The start scale of 1.7 lies outside these bounds. The result reports 1.5, the upper bound.
    c.scale_bounds = {0.5, 1.5};
    RawResult raw;
    raw.transform = initial_transform_normalized(n, c);
    raw.residuals = {0.0, 0.0, 0.0};
    const Registration r = finish_registration(n, raw, WelschKernel(0));
    EXPECT_EQ(r.scale, 1.5);
    EXPECT_EQ(r.rotation, m.rotation);
    // The translation passes through the normalization and back, so it may differ by rounding,
    // within 1e-12.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(r.translation[i], m.translation[i], 1e-12);
}

TEST(FinishRegistration, StatisticsAndUnits) {
    Normalization n;
    // A normalization scale of 2 multiplies lengths by 2 on the way back.
    n.scale = 2.0;
    RawResult plain;
    plain.residuals = {3.0, 4.0};
    plain.energy = 25.0;
    plain.iterations = 7;
    plain.converged = true;
    const Registration a = finish_registration(n, plain, NoKernel(0));
    // Without a kernel the energy is a sum of squares and scales by 2² = 4, from 25 to 100. The
    // RMSE is √((9 + 16)/2) times 2.
    EXPECT_EQ(a.energy, 100.0);
    EXPECT_EQ(a.rmse, std::sqrt(12.5) * 2.0);
    // Without a kernel every residual counts as an inlier.
    EXPECT_EQ(a.inlier_rmse, a.rmse);
    EXPECT_EQ(a.inlier_ratio, 1.0);
    EXPECT_FALSE(a.nu.has_value());
    EXPECT_EQ(a.iterations, 7u);
    EXPECT_TRUE(a.converged);
    RawResult most = plain;  // the count is copied whole, not through a double
    most.iterations = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(finish_registration(n, most, NoKernel(0)).iterations, std::numeric_limits<std::uint64_t>::max());

    RawResult robust = plain;
    robust.nu = 1.0;  // inliers have r < 3
    robust.residuals = {1.0, 2.0, 3.0, 10.0};
    const Registration b = finish_registration(n, robust, WelschKernel(0));
    // The robust energy keeps its value 25, while ν scales to 2. Residuals 1 and 2 lie below 3, so
    // the ratio is 2/4 and the inlier RMSE is √((1 + 4)/2) · 2.
    EXPECT_EQ(b.energy, 25.0);
    EXPECT_EQ(*b.nu, 2.0);
    EXPECT_EQ(b.inlier_ratio, 0.5);
    EXPECT_EQ(b.inlier_rmse, std::sqrt(5.0 / 2.0) * 2.0);

    robust.residuals = {3.0, 10.0};  // 3ν is not an inlier: the test is strict
    const Registration c = finish_registration(n, robust, WelschKernel(0));
    // With no inlier the inlier RMSE is NaN and the ratio is 0, while the overall RMSE stays
    // finite.
    EXPECT_TRUE(std::isnan(c.inlier_rmse));
    EXPECT_EQ(c.inlier_ratio, 0.0);
    EXPECT_TRUE(std::isfinite(c.rmse));
}

TEST(FinishRegistration, AResultThatOverflowedIsNotConverged) {
    Normalization n;
    n.scale = 1e300;
    RawResult raw;
    raw.converged = true;
    raw.residuals = {1e10, 0.5};  // 1e10 · 1e300 is beyond the largest double
    EXPECT_FALSE(finish_registration(n, raw, NoKernel(0)).converged);
    raw.residuals = {0.5, 0.5};
    EXPECT_TRUE(finish_registration(n, raw, NoKernel(0)).converged);
    // A translation of 1e10 also overflows once scaled by 1e300, even with small residuals.
    raw.transform.translation = {0.0, 1e10, 0.0};
    EXPECT_FALSE(finish_registration(n, raw, NoKernel(0)).converged);
}

// A run that carried the source further from the target than it began is not
// reported converged, unless the method's own energy fell: a robust run may
// push its outliers away while it gains inliers. Rounding near a start at
// the answer does not count.
TEST(FinishRegistration, AResultFurtherThanItsStartIsNotConverged) {
    // The cases put the limit between "twice as far" (√8 against √2) and (2, 2.5), which is about
    // 2.26 times the start distance. Reach sets the size below which a change counts as rounding:
    // with reach 1e7, moving from 1e-9 to about 2.2e-9 is not further.
    struct Case {
        const char* name;
        std::vector<double> start, end;
        double reach, energy, start_energy;
        bool further;
    };
    const Case cases[] = {
        {"closer", {2.0, 2.0}, {1.0, 2.0}, 1.0, 5.0, 8.0, false},
        {"twice as far", {1.0, 1.0}, {2.0, 2.0}, 1.0, 8.0, 2.0, false},
        {"further", {1.0, 1.0}, {2.0, 2.5}, 1.0, 10.25, 2.0, true},
        {"further but its energy fell", {1.0, 1.0}, {2.0, 9.0}, 1.0, 1.0, 1.5, false},
        {"further and its energy the same", {1.0, 1.0}, {2.0, 9.0}, 1.0, 1.5, 1.5, true},
        {"rounding at the answer", {1e-16, 0.0}, {3e-16, 1e-15}, 1.0, 1e-30, 1e-32, false},
        {"beyond rounding at the answer", {1e-16, 0.0}, {3e-8, 1e-8}, 1.0, 1e-15, 1e-32, true},
        {"rounding far from the origin", {1e-9, 0.0}, {2e-9, 1e-9}, 1e7, 5e-18, 1e-18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ended_further(c.start, c.end, c.reach, c.energy, c.start_energy), c.further);
    }
    Normalization n;
    RawResult raw;
    raw.converged = true;
    raw.residuals = {0.5, 0.5};
    EXPECT_TRUE(finish_registration(n, raw, NoKernel(0)).converged);
    // A run that already reported ending further is not converged, whatever its residuals.
    raw.ended_further = true;
    EXPECT_FALSE(finish_registration(n, raw, NoKernel(0)).converged);
}

// Not one residual below 3ν: the weights no longer saw the target.
TEST(FinishRegistration, ARobustResultWithoutAnInlierIsNotConverged) {
    Normalization n;
    RawResult raw;
    raw.converged = true;
    raw.nu = 1.0;
    // With ν = 1 the inlier test is r < 3, so 3.0 fails and 2.9 passes.
    raw.residuals = {4.0, 3.0};
    EXPECT_FALSE(finish_registration(n, raw, WelschKernel(0)).converged);
    raw.residuals = {4.0, 2.9};
    EXPECT_TRUE(finish_registration(n, raw, WelschKernel(0)).converged);
}

TEST(FinishRegistration, AnOverflowedNuIsNotConverged) {
    Normalization n;
    n.scale = 1e300;
    RawResult raw;
    raw.converged = true;
    raw.residuals = {0.5, 0.5};
    raw.nu = 1e10;  // 1e10 · 1e300 is beyond the largest double
    EXPECT_FALSE(finish_registration(n, raw, WelschKernel(0)).converged);
    raw.nu = 1.0;
    EXPECT_TRUE(finish_registration(n, raw, WelschKernel(0)).converged);
}

}  // namespace
