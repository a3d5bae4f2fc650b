// The point-to-plane driver's own behaviour: the growing stage budgets, the
// line search, the unit scale of a scaled start, the normals check before the
// configuration checks. What every method shares is in
// test_registration_methods.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "clouds.hpp"
#include "forked_run.hpp"
#include "method_defaults.hpp"
#include "registration/entry.hpp"
#include "registration/kernel.hpp"
#include "registration/point_to_plane.hpp"
#include "search/kdtree.hpp"

using namespace tarnu;
using namespace tarnu::testing;

namespace {

const Similarity kMotion = rigid_motion({0.3, 1.0, 0.2}, 0.3, {0.15, -0.08, 0.1});

Registration run(const std::vector<Point3>& source, const std::vector<Point3>& target,
                 const std::vector<Point3>& normals, const RegistrationConfig& c) {
    const auto r = register_with_normals(source, target, std::span<const Point3>(normals), c);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
}

struct Scene {
    std::vector<Point3> target, normals, source;
};

Scene clean_scene(std::size_t n, unsigned seed) {
    Scene s;
    s.target = surface_cloud(n, seed);
    s.normals = surface_normals(s.target);
    s.source = transformed(inverse_rigid(kMotion), surface_cloud(n / 2, seed + 1));
    return s;
}

TEST(PointToPlane, RobustStagesGrowTheirBudgetUpToMaxIterations) {
    const Scene s = clean_scene(2000, 3);
    RegistrationConfig c = default_config(Method::RobustPointToPlane);
    c.tolerance = 0.0;  // every stage runs its whole budget
    // Budgets 7, 8, 9, 10, 10, ...: the total is one of their partial sums.
    std::set<std::uint64_t> sums;
    for (std::uint64_t s_ = 0, total = 0; s_ < 60; ++s_) sums.insert(total += std::min<std::uint64_t>(10, s_ + 7));
    const Registration r = run(s.source, s.target, s.normals, c);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(sums.count(r.iterations)) << r.iterations;
    EXPECT_GT(r.iterations, 7u);

    c.max_iterations = 3;  // every stage then has budget 3
    const Registration three = run(s.source, s.target, s.normals, c);
    EXPECT_EQ(three.iterations % 3, 0u);
    EXPECT_GT(three.iterations, 3u);
}

TEST(PointToPlane, LineSearchTakesOverWhenTheEnergyRises) {
    // Noisy, sparsely matched data: Anderson extrapolation of the robust method
    // overshoots at times, the energy rises and the line search takes over.
    const Similarity motion = rigid_motion({1.0, 0.2, -0.5}, 0.6, {0.3, 0.2, -0.1});
    const auto target = surface_cloud(3000, 2);
    const auto normals = surface_normals(target);
    auto view = surface_cloud(1500, 12);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (Point3& p : view) p = {p.x + noise(rng), p.y + noise(rng), p.z + noise(rng)};
    const auto source = transformed(inverse_rigid(motion), view);

    auto with = [&](Method m, std::uint64_t trials) {
        RegistrationConfig c = default_config(m);
        c.tolerance = 0.0;
        c.max_iterations = m == Method::PointToPlane ? 40 : 10;
        c.max_line_search = trials;
        return run(source, target, normals, c);
    };
    const Registration off = with(Method::RobustPointToPlane, 0);
    const Registration on = with(Method::RobustPointToPlane, 8);
    EXPECT_EQ(off.iterations, on.iterations);  // the search adds no iterations
    EXPECT_NE(off.rotation, on.rotation);
    EXPECT_LT(rotation_error(on.rotation, motion.rotation), 0.05);

    // Plain Gauss-Newton reaches the same accuracy with or without the search.
    const double plain_off = rotation_error(with(Method::PointToPlane, 0).rotation, motion.rotation);
    const double plain_on = rotation_error(with(Method::PointToPlane, 1).rotation, motion.rotation);
    EXPECT_NEAR(plain_off, plain_on, 1e-6);
}

TEST(PointToPlane, ScaledStartMatrixIsTakenWithUnitScale) {
    const Scene s = clean_scene(2000, 5);
    Similarity start = rigid_motion({0, 0, 1}, 0.0, {0.0, 0.0, 0.0}, 2.0);
    RegistrationConfig c = default_config(Method::PointToPlane);
    c.init = InitialTransform::from_matrix(start);
    const Registration r = run(s.source, s.target, s.normals, c);
    EXPECT_EQ(r.scale, 1.0);
    start.scale = 1.0;
    c.init = InitialTransform::from_matrix(start);
    const Registration unit = run(s.source, s.target, s.normals, c);
    EXPECT_EQ(r.rotation, unit.rotation);
    EXPECT_EQ(r.translation, unit.translation);
}

TEST(RegisterEntry, NormalsRequiredComesBeforeConfigurationChecks) {
    const auto cloud = surface_cloud(50, 6);
    RegistrationConfig c = default_config(Method::RobustPointToPlane);
    c.max_iterations = 0;
    const auto a = register_clouds(cloud, cloud, c);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, RegistrationError::Kind::NormalsRequired);
    const auto b = register_with_normals(cloud, cloud, std::nullopt, c);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "invalid configuration: max_iterations must be at least 1");
}

// A trial of the line search is taken only when its energy is strictly below
// the best so far. Energies that overflow to +inf tie exactly, so a search on
// such a plateau must leave everything as it was. The scene lies on the z axis
// with normals along it, so only the z translation moves: the target is
// {0, 10u}, the source 200 points at −6u and 200 at 4.5u, u = 5e152 (squared
// distances stay finite, the energy sums overflow). The first step moves by
// 0.75u, the 4.5u group crosses over to 10u, and the second step, taken from
// there, lands at 5.75u. Had the search adopted its tied trials (0.75u, 0.375u,
// 0.1875u), the second step would start at 0.1875u with the old matches and
// land at 0.75u again.
TEST(PointToPlane, LineSearchNeverTakesATrialOfEqualEnergy) {
    const double u = 5e152;
    const std::vector<Point3> target{{0.0, 0.0, 0.0}, {0.0, 0.0, 10.0 * u}};
    const std::vector<Point3> normals(2, Point3{0.0, 0.0, 1.0});
    std::vector<Point3> source(200, Point3{0.0, 0.0, -6.0 * u});
    source.insert(source.end(), 200, Point3{0.0, 0.0, 4.5 * u});
    const KdTree tree(target);
    const auto run_with = [&](std::uint64_t trials) {
        RegistrationConfig c = default_config(Method::PointToPlane);
        c.max_iterations = 2;
        c.tolerance = 0.0;
        c.max_line_search = trials;
        NoKernel kernel(source.size());
        return drive<PointToPlaneDriver>(
            RunInputs{source, target, normals, tree, c, Similarity{}, Normalization{}}, kernel);
    };
    const RawResult none = run_with(0);
    EXPECT_NEAR(none.transform.translation[2], 5.75 * u, 1e-9 * u);
    EXPECT_EQ(none.iterations, 2u);
    for (std::uint64_t trials : {1u, 3u, 8u}) {
        const RawResult r = run_with(trials);
        EXPECT_EQ(r.transform.rotation, none.transform.rotation) << trials;
        EXPECT_EQ(r.transform.translation, none.transform.translation) << trials;
        EXPECT_TRUE(bit_identical(r.residuals, none.residuals)) << trials;
        EXPECT_EQ(r.energy, none.energy) << trials;
    }
}

}  // namespace
