#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include "method_defaults.hpp"
#include "clouds.hpp"
#include "forked_run.hpp"
#include "registration/anderson.hpp"
#include "registration/entry.hpp"
#include "registration/normalization.hpp"
#include "registration/point_to_point.hpp"
#include "registration/result_statistics.hpp"
#include "search/kdtree.hpp"

using namespace tarnu;
using namespace tarnu::testing;

namespace {

struct DriverRun {
    Registration result;
    RawResult raw;
};

// Normalises both clouds as the entry point does and runs the driver directly.
DriverRun run_driver(const std::vector<Point3>& source, const std::vector<Point3>& target,
               const RegistrationConfig& config) {
    const Normalization n = compute_normalization(source, target, config.normalize);
    const auto src = normalize_points(source, n.source_offset, n.scale);
    const auto tgt = normalize_points(target, n.target_offset, n.scale);
    const KdTree tree(tgt);
    RawResult raw = run_point_to_point(src, tgt, tree, config, initial_transform_normalized(n, config));
    RawResult copy = raw;
    return {finish_registration(n, std::move(raw), method_row(config.method).kernel), std::move(copy)};
}

const Similarity kMotion = rigid_motion({0.3, 1.0, 0.2}, 0.3, {0.15, -0.08, 0.1});

TEST(PointToPoint, EveryMethodRecoversAKnownMotion) {
    const auto target = surface_cloud(3000, 11);
    const auto source = transformed(inverse_rigid(kMotion), target);
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(m);
        c.tolerance = 1e-10;
        c.max_iterations = 500;
        const DriverRun run = run_driver(source, target, c);
        EXPECT_LT(rotation_error(run.result.rotation, kMotion.rotation), 1e-6) << method_name(m);
        EXPECT_LT(translation_error(run.result.translation, kMotion.translation), 1e-6);
        EXPECT_EQ(run.result.scale, 1.0);
        EXPECT_EQ(run.result.nu.has_value(), m == Method::RobustIcp);
        EXPECT_EQ(run.raw.residuals.size(), source.size());
    }
}

TEST(PointToPoint, AndersonNeedsFewerIterations) {
    // Source and target sampled apart, so plain ICP converges only linearly.
    const auto target = surface_cloud(20000, 12);
    const auto source = transformed(inverse_rigid(kMotion), surface_cloud(3000, 13));
    std::uint64_t counts[3];
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(m);
        c.tolerance = 1e-8;
        c.max_iterations = 5000;
        const DriverRun run = run_driver(source, target, c);
        counts[static_cast<int>(m)] = run.result.iterations;
        std::cout << method_name(m) << ": " << run.result.iterations
                  << " iterations to tolerance 1e-8, converged " << run.result.converged
                  << ", rotation error " << rotation_error(run.result.rotation, kMotion.rotation)
                  << "\n";
    }
    EXPECT_LT(counts[1], counts[0]);
}

TEST(PointToPoint, RobustIcpHandlesPartialOverlapAndOutliers) {
    const auto target = surface_cloud(8000, 21);
    // The source view: the target with 30 % cropped away, plus 20 % uniform outliers.
    std::vector<Point3> view;
    for (const Point3& p : target) if (p.x > -0.4) view.push_back(p);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const std::size_t outliers = view.size() / 4;
    for (std::size_t i = 0; i < outliers; ++i) view.push_back({uni(rng), uni(rng), 0.8 * uni(rng)});
    const auto source = transformed(inverse_rigid(kMotion), view);

    const DriverRun robust = run_driver(source, target, default_config(Method::RobustIcp));
    const DriverRun plain = run_driver(source, target, default_config(Method::Icp));
    const double robust_err = rotation_error(robust.result.rotation, kMotion.rotation);
    const double plain_err = rotation_error(plain.result.rotation, kMotion.rotation);
    std::cout << "rotation error with outliers: robust_icp " << robust_err << " rad, icp "
              << plain_err << " rad\n";
    EXPECT_LT(robust_err, 1e-4);
    EXPECT_LT(translation_error(robust.result.translation, kMotion.translation), 1e-4);
    EXPECT_GT(plain_err, 10.0 * robust_err);
    EXPECT_GT(robust.result.inlier_ratio, 0.7);
    EXPECT_LT(robust.result.inlier_ratio, 0.9);
}

TEST(FitSimilarity, RecoversScaleFromExactPairsAndClampsIt) {
    const auto source = surface_cloud(1000, 30);
    const Similarity m = rigid_motion({0.2, 1.0, -0.4}, 0.7, {0.3, -0.1, 0.2}, 2.0);
    const auto matched = transformed(m, source);
    const std::vector<double> w(source.size(), 1.0);
    const auto fit = fit_similarity(source, matched, w, true, {0.1, 10.0});
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->scale, 2.0, 1e-12);
    EXPECT_LT(rotation_error(fit->rotation, m.rotation), 1e-12);
    EXPECT_LT(translation_error(fit->translation, m.translation), 1e-12);

    const auto clamped = fit_similarity(source, matched, w, true, {0.1, 1.5});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(clamped->scale, 1.5);
    EXPECT_LT(rotation_error(clamped->rotation, m.rotation), 1e-12);

    const auto rigid = fit_similarity(source, matched, w, false, {0.1, 1.5});
    ASSERT_TRUE(rigid.has_value());
    EXPECT_EQ(rigid->scale, 1.0);

    const std::vector<double> zero(source.size(), 0.0);
    EXPECT_FALSE(fit_similarity(source, matched, zero, true, {0.1, 10.0}).has_value());
}

TEST(PointToPoint, EstimatesAndClampsScale) {
    const auto source = surface_cloud(2000, 31);
    const Similarity m = rigid_motion({1.0, -0.5, 0.3}, 0.2, {0.3, 0.1, -0.2}, 1.5);
    const auto target = transformed(m, source);
    for (Method meth : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(meth);
        c.estimate_scale = true;
        c.scale_bounds = {0.1, 10.0};
        c.tolerance = 1e-10;
        c.max_iterations = 500;
        // Scale ICP shrinks into local minima from below; start from a larger scale.
        Similarity start;
        start.scale = 1.8;
        c.init = InitialTransform::from_matrix(start);
        const DriverRun free = run_driver(source, target, c);
        EXPECT_NEAR(free.result.scale, 1.5, 1e-7) << method_name(meth);
        EXPECT_LT(rotation_error(free.result.rotation, m.rotation), 1e-6);

        c.scale_bounds = {0.1, 1.2};
        const DriverRun clamped = run_driver(source, target, c);
        EXPECT_EQ(clamped.result.scale, 1.2);
    }
}

TEST(PointToPoint, SourceEqualToTargetConvergesInOneIteration) {
    const auto cloud = surface_cloud(500, 41);
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(m);
        c.init = InitialTransform::identity();
        const DriverRun run = run_driver(cloud, cloud, c);
        EXPECT_EQ(run.result.iterations, 1u) << method_name(m);
        EXPECT_TRUE(run.result.converged);
        EXPECT_LT(rotation_error(run.result.rotation, IDENTITY3), 1e-12);
        EXPECT_LT(run.result.rmse, 1e-12);
    }
}

TEST(PointToPoint, ZeroToleranceRunsTheWholeBudget) {
    const auto target = surface_cloud(800, 51);
    const auto source = transformed(inverse_rigid(kMotion), target);
    for (Method m : {Method::Icp, Method::FastIcp}) {
        RegistrationConfig c = default_config(m);
        c.tolerance = 0.0;
        c.max_iterations = 9;
        const DriverRun run = run_driver(source, target, c);
        EXPECT_EQ(run.result.iterations, 9u);
        EXPECT_FALSE(run.result.converged);
    }
    // Every ν stage of robust_icp runs its full budget.
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.tolerance = 0.0;
    c.max_iterations = 4;
    const DriverRun run = run_driver(source, target, c);
    EXPECT_FALSE(run.result.converged);
    EXPECT_GT(run.result.iterations, 4u);
    EXPECT_EQ(run.result.iterations % 4, 0u);
}

TEST(PointToPoint, SingleSourcePointKeepsUnitScale) {
    const std::vector<Point3> source{{0.2, 0.1, -0.3}};
    const auto target = surface_cloud(50, 61);
    RegistrationConfig c = default_config(Method::Icp);
    c.estimate_scale = true;
    c.scale_bounds = {2.0, 3.0};  // the start is clamped to 2, the fit has no spread to scale
    const DriverRun run = run_driver(source, target, c);
    EXPECT_EQ(run.result.scale, 1.0);
}

TEST(PointToPoint, CoplanarCloudsGiveARotationNeverAMirror) {
    std::vector<Point3> target;
    std::mt19937_64 rng(71);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int i = 0; i < 400; ++i) target.push_back({uni(rng), 0.5 * uni(rng), 0.0});
    const Similarity m = rigid_motion({0.0, 0.0, 1.0}, 0.2, {0.05, 0.02, 0.0});
    const auto source = transformed(inverse_rigid(m), target);
    for (Method meth : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        const DriverRun run = run_driver(source, target, default_config(meth));
        const auto& r = run.result.rotation;
        const double det = r[0] * (r[4] * r[8] - r[7] * r[5]) - r[3] * (r[1] * r[8] - r[7] * r[2]) +
                           r[6] * (r[1] * r[5] - r[4] * r[2]);
        EXPECT_NEAR(det, 1.0, 1e-12) << method_name(meth);
        EXPECT_LT(rotation_error(r, m.rotation), 1e-6);
    }
}

// Coordinates near 5e153 keep every distance finite while the cross-covariance
// overflows, so every fit fails.
std::vector<Point3> overflowing_cloud(unsigned seed) {
    auto pts = surface_cloud(200, seed);
    for (Point3& p : pts) p = {p.x * 5e153, p.y * 5e153, p.z * 5e153};
    return pts;
}

TEST(PointToPoint, FailedFitsEndStagesAndRobustGoesOnWithTheNextNu) {
    const auto target = overflowing_cloud(81);
    const auto source = transformed(rigid_motion({0, 0, 1}, 0.0, {2e153, 0, 0}), target);

    RegistrationConfig c = default_config(Method::FastIcp);
    c.normalize = false;
    c.init = InitialTransform::identity();
    const DriverRun fast = run_driver(source, target, c);
    EXPECT_EQ(fast.result.iterations, 1u);  // the failed fit is counted
    EXPECT_FALSE(fast.result.converged);

    c.method = Method::RobustIcp;
    const DriverRun robust = run_driver(source, target, c);
    EXPECT_FALSE(robust.result.converged);
    EXPECT_GT(robust.result.iterations, 1u);  // one failed iteration per ν stage
    ASSERT_TRUE(robust.raw.nu.has_value());
}

TEST(PointToPoint, OverflowingResidualsStillEnd) {
    // Distances overflow to +∞, so the start ν is +∞ and never shrinks.
    auto target = surface_cloud(100, 91);
    for (Point3& p : target) p = {p.x * 1e300, p.y * 1e300, p.z * 1e300};
    auto source = target;
    for (Point3& p : source) p.x = -p.x;
    for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
        RegistrationConfig c = default_config(m);
        c.normalize = false;
        const DriverRun run = run_driver(source, target, c);
        EXPECT_LE(run.result.iterations, c.max_iterations) << method_name(m);
        EXPECT_FALSE(run.result.converged);
    }
}

std::vector<double> flatten(const DriverRun& run) {
    std::vector<double> out(run.raw.transform.rotation.begin(), run.raw.transform.rotation.end());
    out.insert(out.end(), run.raw.transform.translation.begin(), run.raw.transform.translation.end());
    out.push_back(run.raw.transform.scale);
    out.push_back(run.raw.energy);
    out.push_back(static_cast<double>(run.raw.iterations));
    out.push_back(run.raw.nu.value_or(-1.0));
    out.insert(out.end(), run.raw.residuals.begin(), run.raw.residuals.end());
    return out;
}

TEST(PointToPoint, ResultsDoNotDependOnTheWorkerCount) {
    for (std::size_t n : {std::size_t{16384}, std::size_t{16385}, 3 * REDUCTION_CHUNK + 777}) {
        const auto target = surface_cloud(n, 101);
        const auto source = transformed(inverse_rigid(kMotion), surface_cloud(n, 102));
        for (Method m : {Method::Icp, Method::FastIcp, Method::RobustIcp}) {
            RegistrationConfig c = default_config(m);
            c.estimate_scale = m == Method::FastIcp;
            c.max_iterations = 6;
            const auto compute = [&] { return flatten(run_driver(source, target, c)); };
            const auto one = run_forked("1", compute);
            const auto many = run_forked("8", compute);
            ASSERT_FALSE(one.empty());
            EXPECT_TRUE(bit_identical(one, many)) << method_name(m) << " n=" << n;
        }
    }
}

TEST(RegisterEntry, IcpIgnoresNormalsAndMatchesRegisterWithoutThem) {
    const auto target = surface_cloud(300, 111);
    const auto source = transformed(inverse_rigid(kMotion), target);
    const auto normals = surface_normals(target);
    RegistrationConfig c = default_config(Method::Icp);
    const auto a = register_clouds(source, target, c);
    const auto b = register_with_normals(source, target, std::span<const Point3>(normals), c);
    const auto d = register_with_normals(source, target, std::nullopt, c);
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->rotation, b->rotation);
    EXPECT_EQ(a->translation, b->translation);
    EXPECT_EQ(a->rotation, d->rotation);
    EXPECT_EQ(a->iterations, b->iterations);
}

}  // namespace

namespace {

TEST(PointToPoint, HugeAndersonHistoryIsCappedAtTheStageBudget) {
    const auto target = surface_cloud(500, 121);
    const auto source = transformed(inverse_rigid(kMotion), surface_cloud(500, 122));
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.max_iterations = 12;
    c.anderson_m = 12;
    const auto capped = register_clouds(source, target, c);
    c.anderson_m = std::uint64_t{1} << 62;
    const auto huge = register_clouds(source, target, c);
    ASSERT_TRUE(capped && huge);
    EXPECT_EQ(capped->rotation, huge->rotation);
    EXPECT_EQ(capped->translation, huge->translation);
    EXPECT_EQ(capped->iterations, huge->iterations);
}

TEST(AndersonHistory, TooLargeToCountIsAnAllocationFailure) {
    const std::vector<double> x0(7, 0.0);
    // 2^62 slots: neither 7·m nor m² doubles can be counted; nothing is allocated.
    EXPECT_THROW(AndersonAccelerator(std::uint64_t{1} << 62, x0), std::bad_alloc);
}

}  // namespace
