/*
 * Tests the registration run. Energies are checked to sum in index order from −0.0, bit for bit,
 * whether a forked child runs with one worker or eight. Other tests cover the Welsch weight
 * formula, the transform change between two similarities, per-stage iteration budgets and the ν
 * schedule of a WelschKernel. run_stages is driven by RecordingDriver, which records the ν, the
 * energy factor and the iteration count of each stage and checks that none of them changes inside
 * a stage.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <random>
#include <vector>

#include "method_defaults.hpp"
#include "forked_run.hpp"
#include "registration/kernel.hpp"
#include "registration/run.hpp"
#include "search/kdtree.hpp"

using namespace tarnu;

namespace {

// Seed 3 makes the residuals the same on every run. The rate 20 gives a mean of 1/20 = 0.05, the
// same scale as the ν of 0.05 used below, so the weights spread over their whole range.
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
    // The test asks for exact equality. The reference therefore keeps the −0.0 start, index order
    // and the grouping ((−x)·x)·c.
    for (double x : r) expected = expected + (1.0 - std::exp(((-x) * x) * c));
    // Runs inside the forked child. The energy comes first and every weight follows it, all packed
    // into the single vector of doubles that run_forked hands back.
    const auto compute = [&] {
        std::vector<double> terms(r.size());
        std::vector<double> w(r.size());
        welsch_weights(r, 0.05, w);
        std::vector<double> out{welsch_energy(r, c, terms)};
        out.insert(out.end(), w.begin(), w.end());
        return out;
    };
    // The thread counts are passed to run_forked as strings. Both must give the same bits.
    for (const char* threads : {"1", "8"}) {
        const auto out = tarnu::testing::run_forked(threads, compute);
        ASSERT_EQ(out.size(), r.size() + 1);
        EXPECT_TRUE(tarnu::testing::bit_identical({out[0]}, {expected})) << threads;
        // Sampling every 997th index checks the parallel weights against the scalar weight without
        // comparing all 70000.
        for (std::size_t i = 0; i < r.size(); i += 997) EXPECT_EQ(out[i + 1], welsch_weight(r[i], 0.05));
    }
    std::vector<double> terms(r.size());
    // The call in this process must agree with the forked ones too.
    EXPECT_EQ(welsch_energy(r, c, terms), expected);

    double plain = -0.0;
    // The plain energy is the sum of squared residuals, in the same order and from the same −0.0
    // start.
    for (double x : r) plain = plain + x * x;
    EXPECT_EQ(plain_energy(r), plain);
    // Empty lists sum to −0.0.
    EXPECT_TRUE(std::signbit(plain_energy({})));
    EXPECT_TRUE(std::signbit(welsch_energy({}, c, {})));
}

TEST(WelschWeight, DividesByTwiceNuSquared) {
    EXPECT_EQ(welsch_weight(0.0, 1.0), 1.0);
    // w = exp(−r²/(2ν²)). With r = 2 and ν = 1 this gives exp(−4/2).
    EXPECT_EQ(welsch_weight(2.0, 1.0), std::exp(-4.0 / 2.0));
    // An infinite residual weighs exactly 0 rather than NaN.
    EXPECT_EQ(welsch_weight(std::numeric_limits<double>::infinity(), 1.0), 0.0);
}

TEST(TransformChange, IsTheDistanceBetweenScaledBlocks) {
    Similarity a, b;
    EXPECT_EQ(transform_change(a, b), 0.0);
    b.translation = {3.0, 4.0, 0.0};
    // Only the translation differs, by (3, 4, 0), so the change is √(9 + 16) = 5.
    EXPECT_EQ(transform_change(a, b), 5.0);
    b = a;
    b.scale = 2.0;  // the scale counts: each diagonal entry differs by 1
    EXPECT_EQ(transform_change(a, b), std::sqrt(3.0));
    // One NaN entry makes the whole distance NaN. It is not skipped.
    b.rotation[0] = std::nan("");
    EXPECT_TRUE(std::isnan(transform_change(a, b)));
}

TEST(StageBudget, GrowsOnlyForRobustPointToPlane) {
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.max_iterations = 10;
    c.method = Method::RobustPointToPlane;
    // With max_iterations 10, robust point-to-plane starts at 7 and gains one per stage until the
    // budget reaches 10.
    const std::uint64_t expected[] = {7, 8, 9, 10, 10, 10};
    for (std::uint64_t s = 0; s < 6; ++s) EXPECT_EQ(stage_budget(c, s), expected[s]);
    c.max_iterations = 3;
    // The budget never exceeds max_iterations: with 3, stage 0 gets 3 and not 7.
    EXPECT_EQ(stage_budget(c, 0), 3u);
    c.method = Method::RobustIcp;
    c.max_iterations = 10;
    // RobustIcp gets max_iterations at every stage, even at stage 5.
    EXPECT_EQ(stage_budget(c, 5), 10u);
}

// The ν a kernel ends its schedule at: its ν once no stage follows.
double schedule_end(WelschKernel k, const RegistrationConfig& c) {
    // next_stage is called until it returns false. k is a copy, so the caller's kernel keeps its
    // starting ν.
    while (k.next_stage(c)) {
    }
    return *k.nu();
}

TEST(NuSchedule, StartsAtTheLargerOfBothProducts) {
    // Spacing 0.4 times nu_end_k 0.5 gives ν_end = 0.2. The median magnitude of {1, 3, 2} is 2,
    // and 2 times nu_begin_k 3 gives 6. ν starts at max(6, 0.2) = 6 and ends at 0.2.
    RegistrationConfig c = default_config(Method::RobustIcp);
    c.nu_begin_k = 3.0;
    c.nu_end_k = 0.5;
    WelschKernel k(0);
    const std::vector<double> mags{-1.0, 3.0, 2.0};  // magnitudes are taken
    k.start_schedule(0.4, mags, c);
    EXPECT_EQ(*k.nu(), 6.0);
    EXPECT_EQ(schedule_end(k, c), 0.2);
    // A zero spacing hits the floor; a start below ν_end starts at ν_end.
    const std::vector<double> zeros{0.0, -0.0};
    // Both products are 0, so ν_end and ν both rise to NU_FLOOR, and the schedule has nowhere to
    // go.
    k.start_schedule(0.0, zeros, c);
    EXPECT_EQ(*k.nu(), NU_FLOOR);
    EXPECT_EQ(schedule_end(k, c), NU_FLOOR);
}

// A driver that records the ν, the energy factor c and the iteration count of
// every stage the run takes. It moves T by 1 per iteration (no stage
// converges) or leaves it still (every stage converges at its first test
// when tolerance > 0).
struct RecordingDriver {
    // The values seen at the first iteration of one stage.
    struct Stage {
        double nu = 0.0;
        double c = 0.0;
        std::uint64_t iterations = 0;
    };
    // When false the transform stays still, so the transform change is 0 and a positive tolerance
    // ends each stage at its first test.
    bool moves = true;
    // Starts with one stage, because only later stages are announced through begin_next_stage.
    std::vector<Stage> stages{Stage{}};

    template <class Kernel>
    bool iterate(Frame& f, Kernel& kernel) {
        Stage& s = stages.back();
        // NoKernel has no ν, so it records 0. The non-robust case expects exactly that.
        const double nu = kernel.nu().value_or(0.0);
        // The energy of one residual of 1 is 1 − exp(−c).
        const double one = 1.0;
        // A single residual of 1 yields 1 − exp(−c). This value stands in for c and must stay
        // fixed within a stage.
        const double e = kernel.energy(std::span<const double>(&one, 1));
        if (s.iterations == 0) {
            s.nu = nu;
            s.c = e;
        }
        EXPECT_EQ(nu, s.nu) << "ν changed inside a stage";
        EXPECT_EQ(e, s.c) << "c changed inside a stage";
        ++s.iterations;
        ++f.state.total_iterations;
        // Set to a finite value, so begin_next_stage can see that run_stages reset it to infinity
        // between stages.
        f.state.previous_energy = 1.0;
        // A step of 1 per iteration keeps the transform change at 1, above any tolerance used
        // here, so the stage uses its whole budget.
        if (moves) f.state.transform.translation[0] += 1.0;
        return true;
    }
    void begin_next_stage(Frame& f) {
        // Each new stage must begin with the previous energy reset to infinity.
        EXPECT_EQ(f.state.previous_energy, std::numeric_limits<double>::infinity());
        stages.push_back(Stage{});
    }
};

// The schedule runs every stage down to and including the first whose ν is
// ν_end, each with its budget.
TEST(RunStages, RunsEveryStageOfTheScheduleWithItsBudget) {
    struct Case {
        const char* what;
        Method method;
        std::uint64_t max_iterations;
        double tolerance;
        double nu, nu_end, alpha;
        bool moves;
        std::vector<std::pair<double, std::uint64_t>> stages;  // ν and iterations of each
        bool converged;
    };
    // In the first case ν halves from 1.0 (α = 0.5) to 0.5, 0.25 and 0.125. The next value,
    // 0.0625, is below ν_end 0.1, so the last stage runs at 0.1. The budgets are 7, 8, 9, 10, 10.
    const Case cases[] = {
        {"robust_point_to_plane budgets 7, 8, 9, 10, 10", Method::RobustPointToPlane, 10, 0.0,
         1.0, 0.1, 0.5, true, {{1.0, 7}, {0.5, 8}, {0.25, 9}, {0.125, 10}, {0.1, 10}}, false},
        {"ν·α lands on ν_end: that stage still runs", Method::RobustIcp, 4, 0.0, 0.2, 0.1, 0.5,
         true, {{0.2, 4}, {0.1, 4}}, false},
        {"start ν at ν_end: one stage", Method::RobustIcp, 3, 0.0, 0.1, 0.1, 0.5, true,
         {{0.1, 3}}, false},
        {"every stage converges at once", Method::RobustPointToPlane, 10, 1e-3, 0.8, 0.1, 0.5,
         false, {{0.8, 1}, {0.4, 1}, {0.2, 1}, {0.1, 1}}, true},
        {"non-robust: one stage of max_iterations", Method::Icp, 5, 0.0, 0.0, 0.0, 0.5, true,
         {{0.0, 5}}, false},
    };
    // A Frame needs a tree, so a three-point cloud serves as both source and target.
    const std::vector<Point3> cloud{{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}};
    const KdTree tree(cloud);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        RegistrationConfig c = default_config(k.method);
        c.max_iterations = k.max_iterations;
        c.tolerance = k.tolerance;
        c.nu_alpha = k.alpha;
        // With both factors at 1, ν_end is the spacing passed in (k.nu_end). The start is
        // max(median of {k.nu}, ν_end), which is k.nu.
        c.nu_begin_k = 1.0;
        c.nu_end_k = 1.0;
        Frame frame(RunInputs{cloud, cloud, {}, tree, c, Similarity{}, Normalization{}});
        RecordingDriver d;
        d.moves = k.moves;
        // Whether a method is robust comes from its method_row kernel kind, not from its name.
        const bool robust = method_row(k.method).kernel == KernelKind::Welsch;
        std::optional<double> final_nu;
        if (robust) {
            // ν_end = spacing · 1, ν = max(median · 1, ν_end).
            WelschKernel kernel(1);
            const std::vector<double> start{k.nu};
            kernel.start_schedule(k.nu_end, start, c);
            run_stages(frame, kernel, d);
            final_nu = kernel.nu();
        } else {
            NoKernel kernel(1);
            run_stages(frame, kernel, d);
        }
        ASSERT_EQ(d.stages.size(), k.stages.size());
        std::uint64_t total = 0;
        for (std::size_t s = 0; s < k.stages.size(); ++s) {
            EXPECT_EQ(d.stages[s].nu, k.stages[s].first) << "stage " << s;
            EXPECT_EQ(d.stages[s].iterations, k.stages[s].second) << "stage " << s;
            if (robust) {
                // Recomputes the driver's probe 1 − exp(−1·c) from the expected ν of each stage.
                const double e = 1.0 - std::exp((-1.0 * 1.0) * welsch_factor(k.stages[s].first));
                EXPECT_EQ(d.stages[s].c, e) << "stage " << s;
            }
            total += k.stages[s].second;
        }
        // Every driver iteration adds one to the total, so the total must equal the sum of the
        // stage budgets.
        EXPECT_EQ(frame.state.total_iterations, total);
        // Only the still-driver case with a positive tolerance converges.
        EXPECT_EQ(frame.state.converged, k.converged);
        if (robust) {
            // A robust run always ends at ν_end, even when ν·α overshoots it.
            EXPECT_EQ(*final_nu, k.nu_end);
        }
    }
}

}  // namespace
