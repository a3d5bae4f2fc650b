/*
 * Tests the stage-loop functions. Welsch and plain energies must sum in index order to the same
 * bits for any worker count, and Welsch weights follow exp(−r²/(2ν²)). Other tests cover the
 * transform change, per-stage budgets, and start_nu_schedule, which writes the starting ν and
 * ν_end into a FrameState.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "method_defaults.hpp"
#include "forked_run.hpp"
#include "registration/stage_loop.hpp"

using namespace tarnu;

namespace {

// Seed 3 gives fixed residuals with mean 1/20 = 0.05, on the scale of ν.
std::vector<double> residuals(std::size_t n) {
    std::mt19937_64 rng(3);
    std::exponential_distribution<double> e(20.0);
    std::vector<double> r(n);
    for (double& x : r) x = e(rng);
    return r;
}

TEST(Energies, AreTheSequentialSumsForAnyWorkerCount) {
    const auto r = residuals(70000);
    const double c = welsch_factor(0.05);
    double expected = -0.0;
    // The grouping ((−x)·x)·c and the −0.0 start are kept, because the check is for equal bits.
    for (double x : r) expected = expected + (1.0 - std::exp(((-x) * x) * c));
    const auto compute = [&] {
        std::vector<double> terms(r.size());
        std::vector<double> w(r.size());
        welsch_weights(r, 0.05, w);
        std::vector<double> out{welsch_energy(r, c, terms)};
        out.insert(out.end(), w.begin(), w.end());
        return out;
    };
    for (const char* threads : {"1", "8"}) {
        // The thread counts "1" and "8" are passed as strings. A forked child's energy and weights
        // must not depend on them.
        const auto out = tarnu::testing::run_forked(threads, compute);
        ASSERT_EQ(out.size(), r.size() + 1);
        EXPECT_TRUE(tarnu::testing::bit_identical({out[0]}, {expected})) << threads;
        for (std::size_t i = 0; i < r.size(); i += 997) EXPECT_EQ(out[i + 1], welsch_weight(r[i], 0.05));
    }
    // Here welsch_energy takes no terms buffer and must still give the same sum.
    EXPECT_EQ(welsch_energy(r, c), expected);

    double plain = -0.0;
    for (double x : r) plain = plain + x * x;
    EXPECT_EQ(plain_energy(r), plain);
    // Empty lists sum to −0.0.
    EXPECT_TRUE(std::signbit(plain_energy({})));
    // An empty input returns the −0.0 start itself.
    EXPECT_TRUE(std::signbit(welsch_energy({}, c)));
}

TEST(WelschWeight, DividesByTwiceNuSquared) {
    EXPECT_EQ(welsch_weight(0.0, 1.0), 1.0);
    EXPECT_EQ(welsch_weight(2.0, 1.0), std::exp(-4.0 / 2.0));
    EXPECT_EQ(welsch_weight(std::numeric_limits<double>::infinity(), 1.0), 0.0);
}

TEST(TransformChange, IsTheDistanceBetweenScaledBlocks) {
    Similarity a, b;
    EXPECT_EQ(transform_change(a, b), 0.0);
    b.translation = {3.0, 4.0, 0.0};
    EXPECT_EQ(transform_change(a, b), 5.0);
    b = a;
    b.scale = 2.0;  // the scale counts: each diagonal entry differs by 1
    // Scale 2 makes each of the three diagonal entries differ by 1, so the distance is √3.
    EXPECT_EQ(transform_change(a, b), std::sqrt(3.0));
    b.rotation[0] = std::nan("");
    EXPECT_TRUE(std::isnan(transform_change(a, b)));
}

TEST(StageBudget, GrowsOnlyForRobustPointToPlane) {
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.max_iterations = 10;
    c.method = Method::RobustPointToPlane;
    const std::uint64_t expected[] = {7, 8, 9, 10, 10, 10};
    // Robust point-to-plane budgets start at max_iterations − 3 and grow by one per stage up to
    // max_iterations.
    for (std::uint64_t s = 0; s < 6; ++s) EXPECT_EQ(stage_budget(c, s), expected[s]);
    c.max_iterations = 3;
    EXPECT_EQ(stage_budget(c, 0), 3u);
    c.method = Method::RobustIcp;
    c.max_iterations = 10;
    EXPECT_EQ(stage_budget(c, 5), 10u);
}

TEST(NuSchedule, StartsAtTheLargerOfBothProducts) {
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.nu_begin_k = 3.0;
    c.nu_end_k = 0.5;
    FrameState st;
    const std::vector<double> mags{-1.0, 3.0, 2.0};  // magnitudes are taken
    // ν_end = 0.4 · 0.5 = 0.2. The median magnitude of {1, 3, 2} is 2, so ν = max(2 · 3, 0.2) = 6.
    start_nu_schedule(st, 0.4, mags, c);
    EXPECT_EQ(st.nu_end, 0.2);
    EXPECT_EQ(st.nu, 6.0);
    // A zero spacing hits the floor; a start below ν_end starts at ν_end.
    const std::vector<double> zeros{0.0, -0.0};
    // A zero spacing and a zero median put both values at NU_FLOOR.
    start_nu_schedule(st, 0.0, zeros, c);
    EXPECT_EQ(st.nu_end, NU_FLOOR);
    EXPECT_EQ(st.nu, NU_FLOOR);
}

}  // namespace
