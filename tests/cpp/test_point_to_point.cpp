// The point-to-point driver's own behaviour: Anderson acceleration, the
// similarity fit, failed fits and the Anderson history bound. What every
// method shares is in test_registration_methods.cpp.
#include <gtest/gtest.h>

#include <iostream>
#include <new>
#include <vector>

#include "clouds.hpp"
#include "method_defaults.hpp"
#include "method_runs.hpp"
#include "registration/anderson.hpp"
#include "registration/entry.hpp"
#include "registration/point_to_point.hpp"

using namespace tarnu;
using namespace tarnu::testing;

namespace {

// Each test moves its source by the inverse of this motion, so a correct registration returns
// kMotion itself, and errors are measured against it.
const Similarity kMotion = rigid_motion({0.3, 1.0, 0.2}, 0.3, {0.15, -0.08, 0.1});

TEST(PointToPoint, AndersonNeedsFewerIterations) {
    // Source and target sampled apart, so plain ICP converges only linearly.
    const auto target = surface_cloud(20000, 12);
    const auto source = transformed(inverse_rigid(kMotion), surface_cloud(3000, 13));
    // Indexed by enum value. The method order pinned in test_records.cpp puts icp, fast_icp and
    // robust_icp at 0, 1 and 2, so three slots cover the loop.
    std::uint64_t counts[3];
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(m);
        // A tight tolerance with a large budget lets each method stop on convergence rather than
        // on the budget, so the iteration counts can be compared.
        c.tolerance = 1e-8;
        c.max_iterations = 5000;
        const MethodRun run = run_method(source, target, c);
        counts[static_cast<int>(m)] = run.result.iterations;
        std::cout << method_row(m).name << ": " << run.result.iterations
                  << " iterations to tolerance 1e-8, converged " << run.result.converged
                  << ", rotation error " << rotation_error(run.result.rotation, kMotion.rotation)
                  << "\n";
    }
    // Only fast_icp is checked against plain icp; the robust count is only printed.
    EXPECT_LT(counts[1], counts[0]);
}

TEST(FitSimilarity, RecoversScaleFromExactPairsAndClampsIt) {
    const auto source = surface_cloud(1000, 30);
    const Similarity m = rigid_motion({0.2, 1.0, -0.4}, 0.7, {0.3, -0.1, 0.2}, 2.0);
    const auto matched = transformed(m, source);
    const std::vector<double> w(source.size(), 1.0);
    // true turns on the scale estimate, bounded to [0.1, 10]. Exact pairs weighted 1 give scale,
    // rotation and translation to 1e-12.
    const auto fit = fit_similarity(source, matched, w, true, {0.1, 10.0});
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->scale, 2.0, 1e-12);
    EXPECT_LT(rotation_error(fit->rotation, m.rotation), 1e-12);
    EXPECT_LT(translation_error(fit->translation, m.translation), 1e-12);

    // An upper bound of 1.5 sits below the true 2.0, so the scale comes back as exactly 1.5 while
    // the rotation is still recovered.
    const auto clamped = fit_similarity(source, matched, w, true, {0.1, 1.5});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(clamped->scale, 1.5);
    EXPECT_LT(rotation_error(clamped->rotation, m.rotation), 1e-12);

    // With the scale estimate off, the fit stays rigid at scale 1 even though the pairs were
    // scaled by 2.
    const auto rigid = fit_similarity(source, matched, w, false, {0.1, 1.5});
    ASSERT_TRUE(rigid.has_value());
    EXPECT_EQ(rigid->scale, 1.0);

    // All-zero weights leave nothing to fit, and fit_similarity returns an empty optional.
    const std::vector<double> zero(source.size(), 0.0);
    EXPECT_FALSE(fit_similarity(source, matched, zero, true, {0.1, 10.0}).has_value());
}

TEST(PointToPoint, SingleSourcePointKeepsUnitScale) {
    const std::vector<Point3> source{{0.2, 0.1, -0.3}};
    const auto target = surface_cloud(50, 61);
    RegistrationConfig c = default_config(Method::Icp);
    c.estimate_scale = true;
    c.scale_bounds = {2.0, 3.0};  // the start is clamped to 2, the fit has no spread to scale
    const MethodRun run = run_method(source, target, c);
    // The result is 1.0, outside the bounds {2, 3}, so a fit with no spread does not take the
    // clamped start scale.
    EXPECT_EQ(run.result.scale, 1.0);
}

// Coordinates near 5e153 keep every distance finite while the cross-covariance
// overflows, so every fit fails.
std::vector<Point3> overflowing_cloud(unsigned seed) {
    auto pts = surface_cloud(200, seed);
    // One product near (5e153)² = 2.5e307 stays below the largest double, about 1.8e308. Sums of
    // such products over 200 points do not.
    for (Point3& p : pts) p = {p.x * 5e153, p.y * 5e153, p.z * 5e153};
    return pts;
}

TEST(PointToPoint, FailedFitsEndStagesAndRobustGoesOnWithTheNextNu) {
    const auto target = overflowing_cloud(81);
    // Zero rotation about z, plus a shift of 2e153 along x, keeps the source in the same
    // overflowing range.
    const auto source = transformed(rigid_motion({0, 0, 1}, 0.0, {2e153, 0, 0}), target);

    RegistrationConfig c = default_config(Method::FastIcp);
    // Normalization is off and the start is the identity, so the run begins from these raw
    // coordinates.
    c.normalize = false;
    c.init = InitialTransform::identity();
    const MethodRun fast = run_method(source, target, c);
    EXPECT_EQ(fast.result.iterations, 1u);  // the failed fit is counted
    EXPECT_FALSE(fast.result.converged);

    c.method = Method::RobustIcp;
    const MethodRun robust = run_method(source, target, c);
    EXPECT_FALSE(robust.result.converged);
    EXPECT_GT(robust.result.iterations, 1u);  // one failed iteration per ν stage
    // Even with every fit failing, the robust run still reports a ν.
    ASSERT_TRUE(robust.raw.nu.has_value());
}

TEST(PointToPoint, HugeAndersonHistoryIsCappedAtTheStageBudget) {
    const auto target = surface_cloud(500, 121);
    const auto source = transformed(inverse_rigid(kMotion), surface_cloud(500, 122));
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.max_iterations = 12;
    // The history equals the budget of 12. Below, a history of 2^62 must be cut to the same budget
    // and give bit-identical results.
    c.anderson_m = 12;
    const auto capped = register_clouds(source, target, c);
    c.anderson_m = std::uint64_t{1} << 62;
    const auto huge = register_clouds(source, target, c);
    ASSERT_TRUE(capped && huge);
    // Exact comparison: capping must reproduce the same bits, not just nearby values.
    EXPECT_EQ(capped->rotation, huge->rotation);
    EXPECT_EQ(capped->translation, huge->translation);
    EXPECT_EQ(capped->iterations, huge->iterations);
}

TEST(AndersonHistory, TooLargeToCountIsAnAllocationFailure) {
    // Seven unknowns; 7·2^62 overflows a 64-bit count.
    const std::vector<double> x0(7, 0.0);
    // 2^62 slots: neither 7·m nor m² doubles can be counted; nothing is allocated.
    EXPECT_THROW(AndersonAccelerator(std::uint64_t{1} << 62, x0), std::bad_alloc);
}

}  // namespace
