#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "registration/anderson.hpp"

using namespace tarnu;

namespace {

using Vec = std::vector<double>;

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

void expect_span_eq(std::span<const double> got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(got[k], want[k]) << "entry " << k;
}

Vec e0(std::size_t d, double v) {
    Vec out(d, 0.0);
    out[0] = v;
    return out;
}

// A fixed sequence of unstructured plain iterates in d dimensions, entries in
// [−1, 1).
std::vector<Vec> plain_sequence(std::size_t steps, std::size_t d) {
    std::mt19937_64 gen(12345);
    std::vector<Vec> gs(steps, Vec(d));
    for (Vec& g : gs)
        for (double& v : g) v = static_cast<double>(gen() >> 11) * 0x1p-52 - 1.0;
    return gs;
}

}  // namespace

// x0 = 0, plain map g = 1 + x/2 in the first entry: one step records, the next
// lands on the fixed point 2 (every value on the way is exact). A third step
// with g = 2.25 combines both differences: the first column (Δf, Δg) =
// (−1 after its norm 0.5, 0.5), the second, opened with −f = −0.5 and
// −g = −1.5, completed to (−1 after its norm 0.25, 0.75); the Gram block is
// all ones, the right-hand side −0.25 twice, the minimum-norm θ = (−0.125,
// −0.125), so x = 2.25 + 0.25·0.5 + 0.5·0.75 = 2.75.
TEST(Anderson, WorkedSteps) {
    AndersonAccelerator acc(5, Vec(6, 0.0));
    expect_span_eq(acc.step(e0(6, 1.0)), e0(6, 1.0));
    expect_span_eq(acc.step(e0(6, 1.5)), e0(6, 2.0));
    const Vec third = acc.step(e0(6, 2.25));
    EXPECT_NEAR(third[0], 2.75, 1e-15);
    for (std::size_t k = 1; k < 6; ++k) EXPECT_EQ(third[k], 0.0);
}

TEST(Anderson, ZeroResidualDifferenceReturnsPlainIterate) {
    AndersonAccelerator acc(3, Vec(6, 0.0));
    const Vec g1{1, 2, -3, 0.5, 0, 4};
    acc.step(g1);
    Vec g2(6);
    for (int k = 0; k < 6; ++k) g2[k] = g1[k] + g1[k];  // same residual g − x as before
    expect_span_eq(acc.step(g2), g2);
}

TEST(Anderson, ZeroWindowIsRaisedToOne) {
    AndersonAccelerator acc(0, Vec(2, 0.0));
    acc.step(Vec{1.0, 0.0});
    expect_span_eq(acc.step(Vec{1.5, 0.0}), Vec{2.0, 0.0});
}

// Against a direct form of the same method: at step s the weights γ minimise
// |f_s − ΔF·γ| over the last m′ = min(s − 1, m) residual differences, and the
// result is g_s − ΔG·γ. This shows which columns each step reads as the window
// grows and then slides (the oldest difference replaced).
TEST(Anderson, MatchesDirectLeastSquaresAsWindowGrowsAndSlides) {
    const std::size_t d = 7, steps = 9;
    const std::vector<Vec> gs = plain_sequence(steps, d);
    for (std::uint64_t m : {1u, 2u, 3u, 5u}) {
        AndersonAccelerator acc(m, Vec(d, 0.25));
        Vec x(d, 0.25);
        std::vector<Vec> fs, gs_seen;
        for (std::size_t s = 1; s <= steps; ++s) {
            const Vec& g = gs[s - 1];
            Vec f(d);
            for (std::size_t k = 0; k < d; ++k) f[k] = g[k] - x[k];
            fs.push_back(f);
            gs_seen.push_back(g);

            const std::size_t mp = std::min<std::size_t>(s - 1, m);
            Eigen::VectorXd next = Eigen::Map<const Eigen::VectorXd>(g.data(), d);
            if (mp > 0) {
                Eigen::MatrixXd df(d, mp), dg(d, mp);
                for (std::size_t c = 0; c < mp; ++c) {
                    const std::size_t t = s - 1 - c;  // newest difference first
                    for (std::size_t k = 0; k < d; ++k) {
                        df(k, c) = fs[t][k] - fs[t - 1][k];
                        dg(k, c) = gs_seen[t][k] - gs_seen[t - 1][k];
                    }
                }
                const Eigen::VectorXd gamma = df.colPivHouseholderQr().solve(
                    Eigen::Map<const Eigen::VectorXd>(f.data(), d));
                next -= dg * gamma;
            }
            x.assign(next.data(), next.data() + d);

            const Vec& got = acc.step(g);
            for (std::size_t k = 0; k < d; ++k) {
                EXPECT_NEAR(got[k], x[k], 1e-11) << "m " << m << " step " << s << " entry " << k;
            }
            x = got;  // keep the reference in lockstep
        }
    }
}

// reset empties the history: afterwards the accelerator behaves exactly like a
// new one, so nothing from before the reset is read again.
TEST(Anderson, ResetStartsAFreshHistory) {
    const std::size_t d = 6;
    const std::vector<Vec> gs = plain_sequence(10, d);
    AndersonAccelerator used(3, Vec(d, 0.0));
    for (std::size_t s = 0; s < 5; ++s) used.step(gs[s]);
    const Vec restart(d, -0.5);
    used.reset(restart);

    AndersonAccelerator fresh(3, restart);
    for (std::size_t s = 5; s < 10; ++s) {
        const Vec a = used.step(gs[s]);
        const Vec b = fresh.step(gs[s]);
        if (s == 5) expect_span_eq(a, gs[s]);
        expect_span_eq(a, b);
    }
}

// set_iterate replaces x only: the next residual is measured against the given
// vector, and the open column and the count carry over.
TEST(Anderson, SetIterateKeepsHistory) {
    AndersonAccelerator acc(2, Vec{0.0});
    acc.step(Vec{1.0});
    acc.set_iterate(Vec{0.5});
    // Against 0.5 the residual of 1.5 is 1.0, the same as in the first step:
    // the completed column is zero and the plain iterate comes back unchanged
    // (measured against the last result 1.0 it would have given 2.0).
    expect_span_eq(acc.step(Vec{1.5}), Vec{1.5});
}

// A non-finite iterate poisons the next Gram block; the step must still end
// and fall back to the plain iterate.
TEST(Anderson, NonFiniteHistoryFallsBackToPlainIterate) {
    for (double bad : {INF, NaN}) {
        AndersonAccelerator acc(3, Vec(3, 0.0));
        acc.step(Vec{1.0, 2.0, 3.0});
        acc.set_iterate(Vec{bad, 0.0, 0.0});
        expect_span_eq(acc.step(Vec{1.5, 2.5, 3.5}), Vec{1.5, 2.5, 3.5});
    }
}

TEST(SolveLeastSquares, CutOffAndFallbacks) {
    struct Case {
        const char* name;
        std::size_t n;
        Vec g;  // column-major
        Vec b;
        Vec want;
    };
    const Case cases[] = {
        {"second value below the cut-off drops", 2, {2, 0, 0, 1e-12}, {1, 1}, {0.5, 0.0}},
        {"second value exactly at the cut-off drops", 2, {1, 0, 0, 1e-12}, {1, 1}, {1.0, 0.0}},
        {"zero matrix", 1, {0.0}, {3.0}, {0.0}},
        {"zero 2x2", 2, {0, 0, 0, 0}, {1, -1}, {0.0, 0.0}},
        {"overflowing solution", 1, {1e-300}, {1e10}, {0.0}},
        {"NaN entry", 2, {1, NaN, NaN, 1}, {1, 1}, {0.0, 0.0}},
        {"infinite entry", 2, {INF, 0, 0, 1}, {1, 1}, {0.0, 0.0}},
        {"rank one, minimum norm", 2, {1, 1, 1, 1}, {2, 2}, {1.0, 1.0}},
        {"identity", 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, -2, 3}, {1, -2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Vec got = solve_least_squares(c.g, c.n, c.b);
        ASSERT_EQ(got.size(), c.n);
        for (std::size_t i = 0; i < c.n; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-15) << i;
    }
    // 4e-12 lies above the cut-off 2e-12 and is kept.
    const Vec kept = solve_least_squares(Vec{2, 0, 0, 4e-12}, 2, Vec{1, 1});
    EXPECT_EQ(kept[0], 0.5);
    EXPECT_DOUBLE_EQ(kept[1], 2.5e11);
}

TEST(SolveLeastSquares, GeneralSymmetricSystem) {
    const Vec g{4, 1, 0.5, 1, 3, -0.2, 0.5, -0.2, 2};
    const Vec want{0.3, -1.1, 2.4};
    Vec b(3, 0.0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b[i] += g[3 * j + i] * want[j];
    const Vec got = solve_least_squares(g, 3, b);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-14) << i;
}

// The point of the accelerator: on a slowly converging linear contraction in
// six dimensions (largest eigenvalue 0.98) the plain iteration needs 1334 steps
// to come within 1e-10 of the fixed point, the accelerated one (m = 5) 19.
TEST(Anderson, AcceleratesSlowLinearContraction) {
    const int d = 6;
    // A = Q·diag(λ)·Qᵀ with Q the orthogonal factor of a fixed matrix.
    Eigen::MatrixXd seed(d, d);
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) seed(i, j) = std::cos(0.9 * i + 1.7 * j + 0.3 * i * j);
    const Eigen::MatrixXd q = Eigen::HouseholderQR<Eigen::MatrixXd>(seed).householderQ();
    Eigen::VectorXd lambda(d);
    lambda << 0.98, 0.95, 0.9, 0.7, 0.4, -0.6;
    const Eigen::MatrixXd a = q * lambda.asDiagonal() * q.transpose();
    Eigen::VectorXd b(d);
    b << 1.0, -2.0, 0.5, 3.0, -1.5, 0.25;
    const Eigen::VectorXd fixed = (Eigen::MatrixXd::Identity(d, d) - a).partialPivLu().solve(b);

    const Eigen::VectorXd start = Eigen::VectorXd::Zero(d);
    auto steps_to_converge = [&](bool accelerate) {
        AndersonAccelerator acc(5, std::span<const double>(start.data(), d));
        Eigen::VectorXd x = start;
        for (int it = 1; it <= 100000; ++it) {
            const Eigen::VectorXd g = a * x + b;
            if (accelerate) {
                const Vec& next = acc.step(std::span<const double>(g.data(), d));
                x = Eigen::Map<const Eigen::VectorXd>(next.data(), d);
            } else {
                x = g;
            }
            if ((x - fixed).norm() < 1e-10) return it;
        }
        return -1;
    };
    const int plain = steps_to_converge(false);
    const int accelerated = steps_to_converge(true);
    ASSERT_GT(plain, 0);
    ASSERT_GT(accelerated, 0);
    EXPECT_LT(accelerated, plain / 5) << "plain " << plain << ", accelerated " << accelerated;
    RecordProperty("plain_steps", plain);
    RecordProperty("accelerated_steps", accelerated);
}
