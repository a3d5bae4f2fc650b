// What every method shares, run once per row of the method table (or per
// row that has the feature): a known motion recovered, source = target in
// one iteration, the same bits for any worker count at the reduction's chunk
// edges, a zero tolerance running the whole budget, overflowing residuals
// that still end, the entry points running the driver of the residual, the
// scale estimate, a coplanar fit that never mirrors, and each robust method
// against its plain counterpart on a partial overlap with outliers.
//
// What the tests expect of a method (robust or not, normals or not) is
// stated here, apart from the table under test.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "clouds.hpp"
#include "forked_run.hpp"
#include "method_defaults.hpp"
#include "method_runs.hpp"
#include "parallel/chunked_reduction.hpp"
#include "records/method.hpp"
#include "registration/entry.hpp"

namespace tarnu {
// Parameter values print as the method's name.
void PrintTo(const MethodRow& row, std::ostream* os) { *os << row.name; }
}  // namespace tarnu

using namespace tarnu;
using namespace tarnu::testing;

namespace {

const Similarity kMotion = rigid_motion({0.3, 1.0, 0.2}, 0.3, {0.15, -0.08, 0.1});

bool robust(Method m) { return m == Method::RobustIcp || m == Method::RobustPointToPlane; }
bool takes_normals(Method m) { return m == Method::PointToPlane || m == Method::RobustPointToPlane; }

// A target with its normals, and the source a copy of it moved by the
// inverse of kMotion: exact correspondences.
struct MovedCopy {
    std::vector<Point3> target, normals, source;
};

MovedCopy moved_copy(std::size_t n, unsigned seed) {
    MovedCopy s;
    s.target = surface_cloud(n, seed);
    s.normals = surface_normals(s.target);
    s.source = transformed(inverse_rigid(kMotion), s.target);
    return s;
}

template <class Keep>
std::vector<MethodRow> rows_where(Keep keep) {
    std::vector<MethodRow> rows;
    for (const MethodRow& row : METHOD_TABLE)
        if (keep(row)) rows.push_back(row);
    return rows;
}

std::string row_name(const ::testing::TestParamInfo<MethodRow>& info) {
    return std::string(info.param.name);
}

class EveryMethod : public ::testing::TestWithParam<MethodRow> {};
INSTANTIATE_TEST_SUITE_P(Table, EveryMethod, ::testing::ValuesIn(METHOD_TABLE), row_name);

TEST_P(EveryMethod, RecoversAKnownMotion) {
    const Method m = GetParam().method;
    const MovedCopy s = moved_copy(4000, 1);
    RegistrationConfig c = default_config(m);
    c.tolerance = 1e-10;
    // The point-to-point methods converge only linearly; the point-to-plane
    // ones keep their own budgets.
    if (!takes_normals(m)) c.max_iterations = 500;
    const MethodRun run = run_method(s.source, s.target, s.normals, c);
    EXPECT_LT(rotation_error(run.result.rotation, kMotion.rotation), 1e-6);
    EXPECT_LT(translation_error(run.result.translation, kMotion.translation), 1e-6);
    EXPECT_EQ(run.result.scale, 1.0);
    EXPECT_EQ(run.result.nu.has_value(), robust(m));
    EXPECT_EQ(run.raw.residuals.size(), s.source.size());
}

TEST_P(EveryMethod, SourceEqualToTargetConvergesInOneIteration) {
    const auto cloud = surface_cloud(400, 7);
    const auto normals = surface_normals(cloud);
    RegistrationConfig c = default_config(GetParam().method);
    c.init = InitialTransform::identity();
    const auto r = register_with_normals(cloud, cloud, std::span<const Point3>(normals), c);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->iterations, 1u);
    EXPECT_TRUE(r->converged);
    EXPECT_LT(rotation_error(r->rotation, IDENTITY3), 1e-12);
    EXPECT_LT(translation_error(r->translation, {0, 0, 0}), 1e-12);
    EXPECT_EQ(r->scale, 1.0);
    EXPECT_LT(r->rmse, 1e-12);
}

// A non-robust method runs max_iterations; every ν stage of a robust one runs
// its full budget (max_iterations 4 caps every stage at 4).
TEST_P(EveryMethod, ZeroToleranceRunsTheWholeBudget) {
    const Method m = GetParam().method;
    const MovedCopy s = moved_copy(800, 51);
    RegistrationConfig c = default_config(m);
    c.tolerance = 0.0;
    c.max_iterations = robust(m) ? 4 : 9;
    const MethodRun run = run_method(s.source, s.target, s.normals, c);
    EXPECT_FALSE(run.result.converged);
    if (robust(m)) {
        EXPECT_GT(run.result.iterations, 4u);
        EXPECT_EQ(run.result.iterations % 4, 0u);
    } else {
        EXPECT_EQ(run.result.iterations, 9u);
    }
}

TEST_P(EveryMethod, OverflowingResidualsStillEnd) {
    // Distances overflow to +∞, so a robust start ν is +∞ and never shrinks.
    const auto unit = surface_cloud(100, 91);
    const auto normals = surface_normals(unit);
    auto target = unit;
    for (Point3& p : target) p = {p.x * 1e300, p.y * 1e300, p.z * 1e300};
    auto source = target;
    for (Point3& p : source) p.x = -p.x;
    RegistrationConfig c = default_config(GetParam().method);
    c.normalize = false;
    const MethodRun run = run_method(source, target, normals, c);
    EXPECT_LE(run.result.iterations, c.max_iterations);
    EXPECT_FALSE(run.result.converged);
}

// Both entry points give the bits of the driver of the method's residual; a
// point-to-point method ignores normals, a point-to-plane one cannot run
// without them.
TEST_P(EveryMethod, EntryPointsRunTheDriverOfTheResidual) {
    const Method m = GetParam().method;
    const MovedCopy s = moved_copy(300, 111);
    const RegistrationConfig c = default_config(m);
    const auto driver = result_numbers(run_method(s.source, s.target, s.normals, c).result);

    const auto with = register_with_normals(s.source, s.target, std::span<const Point3>(s.normals), c);
    ASSERT_TRUE(with.has_value()) << with.error().message();
    EXPECT_TRUE(bit_identical(result_numbers(*with), driver));

    const auto without = register_clouds(s.source, s.target, c);
    const auto none = register_with_normals(s.source, s.target, std::nullopt, c);
    if (takes_normals(m)) {
        ASSERT_FALSE(without.has_value());
        EXPECT_EQ(without.error().kind, RegistrationError::Kind::NormalsRequired);
        ASSERT_FALSE(none.has_value());
        EXPECT_EQ(none.error().kind, RegistrationError::Kind::NormalsRequired);
    } else {
        ASSERT_TRUE(without.has_value() && none.has_value());
        EXPECT_TRUE(bit_identical(result_numbers(*without), driver));
        EXPECT_TRUE(bit_identical(result_numbers(*none), driver));
    }
}

// Every method at sizes on either side of one reduction chunk and a few
// chunks with a partial last one: every number of the entry point's result,
// and every number and residual of the driver's raw result, at 1 and at 8
// workers.
class EveryMethodAndSize : public ::testing::TestWithParam<std::tuple<MethodRow, std::size_t>> {};
INSTANTIATE_TEST_SUITE_P(
    Table, EveryMethodAndSize,
    ::testing::Combine(::testing::ValuesIn(METHOD_TABLE),
                       ::testing::Values(REDUCTION_CHUNK, REDUCTION_CHUNK + 1,
                                         3 * REDUCTION_CHUNK + 321, 3 * REDUCTION_CHUNK + 777)),
    [](const ::testing::TestParamInfo<std::tuple<MethodRow, std::size_t>>& info) {
        return std::string(std::get<0>(info.param).name) + "_n" +
               std::to_string(std::get<1>(info.param));
    });

TEST_P(EveryMethodAndSize, SameBitsForAnyWorkerCount) {
    const auto [row, n] = GetParam();
    const auto target = surface_cloud(n, 101);
    const auto normals = surface_normals(target);
    const auto source = transformed(inverse_rigid(kMotion), surface_cloud(n, 102));
    RegistrationConfig c = default_config(row.method);
    // The scale estimate takes part in one method's run.
    c.estimate_scale = row.method == Method::FastIcp;
    c.max_iterations = 6;
    const auto compute = [&] {
        const auto entry = register_with_normals(source, target, std::span<const Point3>(normals), c);
        if (!entry) throw std::runtime_error(entry.error().message());
        auto out = result_numbers(*entry);
        const auto raw = raw_numbers(run_method(source, target, normals, c).raw);
        out.insert(out.end(), raw.begin(), raw.end());
        return out;
    };
    const auto one = run_forked("1", compute);
    const auto many = run_forked("8", compute);
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(bit_identical(one, many));
}

// The rows with a scale estimate; which rows those are is pinned by
// MethodPredicates in test_records.cpp.
class ScaleMethod : public ::testing::TestWithParam<MethodRow> {};
INSTANTIATE_TEST_SUITE_P(Table, ScaleMethod,
                         ::testing::ValuesIn(rows_where([](const MethodRow& r) { return r.scale; })),
                         row_name);

TEST_P(ScaleMethod, EstimatesAndClampsScale) {
    const auto source = surface_cloud(2000, 31);
    const Similarity m = rigid_motion({1.0, -0.5, 0.3}, 0.2, {0.3, 0.1, -0.2}, 1.5);
    const auto target = transformed(m, source);
    RegistrationConfig c = default_config(GetParam().method);
    c.estimate_scale = true;
    c.scale_bounds = {0.1, 10.0};
    c.tolerance = 1e-10;
    c.max_iterations = 500;
    // Scale ICP shrinks into local minima from below; start from a larger scale.
    Similarity start;
    start.scale = 1.8;
    c.init = InitialTransform::from_matrix(start);
    const MethodRun free = run_method(source, target, c);
    EXPECT_NEAR(free.result.scale, 1.5, 1e-7);
    EXPECT_LT(rotation_error(free.result.rotation, m.rotation), 1e-6);

    c.scale_bounds = {0.1, 1.2};
    const MethodRun clamped = run_method(source, target, c);
    EXPECT_EQ(clamped.result.scale, 1.2);
}

class PointToPointMethod : public ::testing::TestWithParam<MethodRow> {};
INSTANTIATE_TEST_SUITE_P(
    Table, PointToPointMethod,
    ::testing::ValuesIn(rows_where([](const MethodRow& r) { return r.residual == Residual::PointToPoint; })),
    row_name);

TEST_P(PointToPointMethod, CoplanarCloudsGiveARotationNeverAMirror) {
    std::vector<Point3> target;
    std::mt19937_64 rng(71);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    for (int i = 0; i < 400; ++i) target.push_back({uni(rng), 0.5 * uni(rng), 0.0});
    const Similarity m = rigid_motion({0.0, 0.0, 1.0}, 0.2, {0.05, 0.02, 0.0});
    const auto source = transformed(inverse_rigid(m), target);
    const MethodRun run = run_method(source, target, default_config(GetParam().method));
    const auto& r = run.result.rotation;
    const double det = r[0] * (r[4] * r[8] - r[7] * r[5]) - r[3] * (r[1] * r[8] - r[7] * r[2]) +
                       r[6] * (r[1] * r[5] - r[4] * r[2]);
    EXPECT_NEAR(det, 1.0, 1e-12);
    EXPECT_LT(rotation_error(r, m.rotation), 1e-6);
}

// Each robust method and the plain method with its residual.
struct RobustPair {
    Method robust;
    Method plain;
};

void PrintTo(const RobustPair& p, std::ostream* os) {
    *os << method_row(p.robust).name << " against " << method_row(p.plain).name;
}

const RobustPair kRobustPairs[] = {
    {Method::RobustIcp, Method::Icp},
    {Method::RobustPointToPlane, Method::PointToPlane},
};

class RobustAgainstPlain : public ::testing::TestWithParam<RobustPair> {};
INSTANTIATE_TEST_SUITE_P(Pairs, RobustAgainstPlain, ::testing::ValuesIn(kRobustPairs),
                         [](const ::testing::TestParamInfo<RobustPair>& info) {
                             return std::string(method_row(info.param.robust).name);
                         });

TEST_P(RobustAgainstPlain, HandlesPartialOverlapAndOutliers) {
    const auto [robust_method, plain_method] = GetParam();
    const auto target = surface_cloud(8000, 21);
    const auto normals = surface_normals(target);
    // The source view: the target with 30 % cropped away, plus 20 % uniform outliers.
    std::vector<Point3> view;
    for (const Point3& p : target)
        if (p.x > -0.4) view.push_back(p);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> uni(-1.0, 1.0);
    const std::size_t outliers = view.size() / 4;
    for (std::size_t i = 0; i < outliers; ++i) view.push_back({uni(rng), uni(rng), 0.8 * uni(rng)});
    const auto source = transformed(inverse_rigid(kMotion), view);

    const MethodRun robust = run_method(source, target, normals, default_config(robust_method));
    const MethodRun plain = run_method(source, target, normals, default_config(plain_method));
    const double robust_err = rotation_error(robust.result.rotation, kMotion.rotation);
    const double plain_err = rotation_error(plain.result.rotation, kMotion.rotation);
    std::cout << "rotation error with outliers: " << method_row(robust_method).name << " "
              << robust_err << " rad, " << method_row(plain_method).name << " " << plain_err
              << " rad\n";
    EXPECT_LT(robust_err, 1e-4);
    EXPECT_LT(translation_error(robust.result.translation, kMotion.translation), 1e-4);
    EXPECT_GT(plain_err, 10.0 * robust_err);
    EXPECT_GT(robust.result.inlier_ratio, 0.7);
    EXPECT_LT(robust.result.inlier_ratio, 0.9);
}

}  // namespace
