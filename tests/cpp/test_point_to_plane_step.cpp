#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "forked_run.hpp"
#include "geometry/rigid_motion.hpp"
#include "base/internal_fault.hpp"
#include "geometry/truncated_solve.hpp"
#include "geometry/bounding_box.hpp"
#include "registration/point_to_plane_step.hpp"

using namespace tarnu;

namespace {

// The step with matches that lie at source points (positions 0), as for a
// target of the source's size.
Vec6 step_at(std::span<const Point3> source, const PlaneMatches& m, std::span<const double> w,
             const Vec6& x) {
    return point_to_plane_step(source, m, w, x, source);
}

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Point3 cross(const Point3& a, const Point3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Point3 unit(const Point3& a) {
    const double l = std::sqrt(dot(a, a));
    return {a.x / l, a.y / l, a.z / l};
}

Vec6 scaled_rotation(const Point3& axis, double theta2, const Vec3& rho) {
    const Point3 u = unit(axis);
    const double t = std::sqrt(theta2);
    return {u.x * t, u.y * t, u.z * t, rho[0], rho[1], rho[2]};
}

// A point-to-plane problem whose exact solution is x_true: every source point
// p_i is matched to q_i = T(x_true)·p_i on a plane with normal n_i.
struct Problem {
    std::vector<Point3> source;
    std::vector<Point3> targets;
    std::vector<Point3> normals;
    std::vector<double> weights;
};

Problem make_problem(std::size_t n, const Vec6& x_true, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    std::uniform_real_distribution<double> weight(0.2, 1.0);
    const Similarity t = se3_exp(x_true);
    Problem pr;
    for (std::size_t i = 0; i < n; ++i) {
        const Point3 p{coord(rng), coord(rng), coord(rng)};
        pr.source.push_back(p);
        pr.targets.push_back(t.apply(p));
        pr.normals.push_back(unit({coord(rng), coord(rng), coord(rng)}));
        pr.weights.push_back(weight(rng));
    }
    return pr;
}

// The matches of the problem's source points at the parameters x.
PlaneMatches matches_at(const Problem& pr, const Vec6& x) {
    const Similarity t = se3_exp(x);
    PlaneMatches m(pr.source.size());
    for (std::size_t i = 0; i < pr.source.size(); ++i) {
        const Point3 q = t.apply(pr.source[i]);
        const Point3& b = pr.targets[i];
        m.normals[i] = pr.normals[i];
        m.residuals[i] = dot({q.x - b.x, q.y - b.y, q.z - b.z}, pr.normals[i]);
    }
    return m;
}

double distance(const Vec6& a, const Vec6& b) {
    double s = 0.0;
    for (int i = 0; i < 6; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(s);
}

void expect_zero_step(const Vec6& d) {
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(d[i], 0.0) << "entry " << i;
        EXPECT_FALSE(std::signbit(d[i])) << "entry " << i;
    }
}

}  // namespace

// The derivative record against central differences of se3_exp: below the
// small-angle switch (series), just above it (closed forms) and at generic
// angles. The steps keep every difference quotient on one side of the switch.
TEST(ExpDerivatives, MatchCentralDifferencesOfExp) {
    struct Case {
        const char* name;
        Vec6 x;
        double h;
        double tol;
        double c_tol;  // for c_k
    };
    // Just above the switch (1 − cos θ) keeps only about eight digits, and β,
    // β′ and γ′ inherit that cancellation; c_k (scaled by ρ) shows it most.
    const Vec3 rho{0.7, -1.3, 2.1};
    const Case cases[] = {
        {"series", scaled_rotation({0.5, -0.6, 0.62}, 0.7e-8, rho), 1e-5, 2e-10, 2e-10},
        {"closed form near switch", scaled_rotation({0.5, -0.6, 0.62}, 1.3e-8, rho), 1e-5, 2e-10,
         1e-7},
        {"generic", {0.4, -0.7, 0.9, 0.3, 0.5, -0.8}, 1e-6, 1e-8, 1e-8},
        {"large angle", {1.5, -2.0, 1.0, -1.1, 0.2, 0.6}, 1e-6, 1e-8, 1e-8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExpDerivatives d = exp_derivatives(c.x);
        for (int k = 0; k < 6; ++k) {
            Vec6 xp = c.x;
            Vec6 xm = c.x;
            xp[k] += c.h;
            xm[k] -= c.h;
            const Similarity tp = se3_exp(xp);
            const Similarity tm = se3_exp(xm);
            const double width = xp[k] - xm[k];
            for (int i = 0; i < 3; ++i) {
                const double dt = (tp.translation[i] - tm.translation[i]) / width;
                if (k < 3) {
                    EXPECT_NEAR(d.d_translation[k][i], dt, c.c_tol) << "c_" << k << "[" << i << "]";
                    for (int j = 0; j < 3; ++j) {
                        const double dr = (tp.r(i, j) - tm.r(i, j)) / width;
                        EXPECT_NEAR(at(d.d_rotation[k], i, j), dr, c.tol)
                            << "D_" << k << "(" << i << "," << j << ")";
                    }
                } else {
                    EXPECT_NEAR(at(d.left_jacobian, i, k - 3), dt, c.tol)
                        << "M(" << i << "," << k - 3 << ")";
                }
            }
        }
    }
}

TEST(ExpDerivatives, ZeroRotationGivesSimpleForms) {
    const Vec3 rho{0.7, -1.3, 2.1};
    const ExpDerivatives d = exp_derivatives({0.0, 0.0, 0.0, rho[0], rho[1], rho[2]});
    const Point3 r{rho[0], rho[1], rho[2]};
    const Point3 axes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int k = 0; k < 3; ++k) {
        const Point3& e = axes[k];
        // [e_k]× column by column: column j is e_k × e_j.
        for (int j = 0; j < 3; ++j) {
            const Point3 col = cross(e, axes[j]);
            EXPECT_EQ(at(d.d_rotation[k], 0, j), col.x);
            EXPECT_EQ(at(d.d_rotation[k], 1, j), col.y);
            EXPECT_EQ(at(d.d_rotation[k], 2, j), col.z);
        }
        const Point3 half = cross(e, r);
        EXPECT_EQ(d.d_translation[k][0], 0.5 * half.x);
        EXPECT_EQ(d.d_translation[k][1], 0.5 * half.y);
        EXPECT_EQ(d.d_translation[k][2], 0.5 * half.z);
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d.left_jacobian[i], IDENTITY3[i]);
}

// At w = 0 a row is ((p + ρ/2) × n, n); one point with residual −1 puts the
// weighted row into g, and its outer product into A.
TEST(PlaneNormalEquations, RowAtZeroRotationAndWeighting) {
    struct Case {
        Vec3 rho;
        Point3 p;
        Point3 n;
    };
    const Case cases[] = {
        {{0.0, 0.0, 0.0}, {0.3, -0.4, 1.2}, unit({1.0, 2.0, -2.0})},
        {{0.7, -1.3, 2.1}, {0.3, -0.4, 1.2}, unit({1.0, 2.0, -2.0})},
        {{-0.2, 0.5, 0.1}, {-1.5, 0.25, 0.75}, unit({0.0, -3.0, 4.0})},
    };
    for (const Case& c : cases) {
        const ExpDerivatives d = exp_derivatives({0.0, 0.0, 0.0, c.rho[0], c.rho[1], c.rho[2]});
        PlaneMatches m(1);
        m.normals[0] = c.n;
        m.residuals[0] = -1.0;
        const std::vector<double> weights{2.0};
        const std::vector<Point3> source{c.p};
        // Relative weight 2/8 = 1/4: A = j·jᵀ/4 and g = j/4.
        const NormalEquations s = plane_normal_equations_chunk(
            {0, 1}, weights, 8.0, source, m, d);
        const Point3 lever{c.p.x + 0.5 * c.rho[0], c.p.y + 0.5 * c.rho[1],
                           c.p.z + 0.5 * c.rho[2]};
        const Point3 rot = cross(lever, c.n);
        const double j[6] = {rot.x, rot.y, rot.z, c.n.x, c.n.y, c.n.z};
        for (int a = 0; a < 6; ++a) {
            EXPECT_NEAR(s[36 + a], 0.25 * j[a], 1e-15) << "g[" << a << "]";
            for (int b = 0; b < 6; ++b) {
                EXPECT_NEAR(s[6 * a + b], 0.25 * j[a] * j[b], 1e-15) << "A(" << a << "," << b << ")";
                EXPECT_EQ(s[6 * a + b], s[6 * b + a]);
            }
        }
    }
}

TEST(PointToPlaneStep, DegenerateInputsGiveZeroStep) {
    const Problem base = make_problem(20, {0.02, -0.01, 0.03, 0.05, -0.02, 0.01}, 7);
    struct Case {
        const char* name;
        void (*edit)(Problem&, PlaneMatches&);
        Vec6 at = {0.1, 0.2, -0.1, 0.0, 0.3, 0.0};
    };
    const Case cases[] = {
        {"no points",
         [](Problem& p, PlaneMatches& m) {
             p.source.clear();
             p.weights.clear();
             m = PlaneMatches(0);
         }},
        {"all weights zero", [](Problem& p, PlaneMatches&) { p.weights.assign(p.weights.size(), 0.0); }},
        {"infinite weight", [](Problem& p, PlaneMatches&) { p.weights[5] = INF; }},
        {"NaN weight", [](Problem& p, PlaneMatches&) { p.weights[5] = NaN; }},
        {"overflowing normal matrix",
         [](Problem& p, PlaneMatches&) { p.source[3] = {1e200, -1e200, 1e200}; }},
        {"infinite residual with weight", [](Problem&, PlaneMatches& m) { m.residuals[4] = INF; }},
        // Two nearly parallel rows: the small singular value stays above the
        // cut-off, and the huge residual makes the solution overflow.
        {"overflowing solution",
         [](Problem& p, PlaneMatches& m) {
             p.source = {{0.0, 0.0, 0.0}, {1e-4, 0.0, 0.0}};
             p.weights = {1.0, 1.0};
             m = PlaneMatches(2);
             m.normals = {{0.0, 0.0, 1.0}, {0.0, 0.0, 1.0}};
             m.residuals = {0.0, 1e306};
         },
         {0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Problem p = base;
        PlaneMatches m = matches_at(p, c.at);
        c.edit(p, m);
        expect_zero_step(step_at(p.source, m, p.weights, c.at));
    }
}

// A point with weight 0 is skipped entirely: its infinite (or NaN) residual
// leaves no trace, and the step equals the one without that point.
TEST(PointToPlaneStep, ZeroWeightPointContributesNothing) {
    const Vec6 x_true{0.02, -0.01, 0.03, 0.05, -0.02, 0.01};
    const Vec6 x{0.0, 0.01, 0.0, 0.0, 0.0, 0.02};
    for (double bad : {INF, -INF, NaN}) {
        Problem with = make_problem(30, x_true, 11);
        PlaneMatches m_with = matches_at(with, x);
        Problem without = with;
        PlaneMatches m_without = m_with;
        const std::size_t drop = 12;
        without.source.erase(without.source.begin() + drop);
        without.weights.erase(without.weights.begin() + drop);
        m_without.normals.erase(m_without.normals.begin() + drop);
        m_without.residuals.erase(m_without.residuals.begin() + drop);
        with.weights[drop] = 0.0;
        m_with.residuals[drop] = bad;

        const Vec6 d_with = step_at(with.source, m_with, with.weights, x);
        const Vec6 d_without = step_at(without.source, m_without, without.weights, x);
        EXPECT_GT(distance(d_without, Vec6{}), 1e-3);
        for (int i = 0; i < 6; ++i) {
            EXPECT_TRUE(std::isfinite(d_with[i]));
            EXPECT_EQ(d_with[i], d_without[i]) << "entry " << i;
        }
    }
}

// All normals parallel: rotation about n and translation across n are not
// constrained. The step solves the constrained part exactly and has no
// component along the free directions.
TEST(PointToPlaneStep, PlanarTargetLeavesFreeDirectionsAlone) {
    const Point3 n = unit({1.0, 2.0, 2.0});
    // Two unit vectors across n.
    const Point3 t1 = unit(cross(n, {1.0, 0.0, 0.0}));
    const Point3 t2 = cross(n, t1);
    // A constrained increment: rotation across n, translation along n.
    const Point3 rot{0.03 * t1.x - 0.02 * t2.x, 0.03 * t1.y - 0.02 * t2.y,
                     0.03 * t1.z - 0.02 * t2.z};
    const double shift = 0.05;
    const Vec6 wanted{rot.x, rot.y, rot.z, shift * n.x, shift * n.y, shift * n.z};

    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    std::vector<Point3> source;
    PlaneMatches m(50);
    for (std::size_t i = 0; i < 50; ++i) {
        const Point3 p{coord(rng), coord(rng), coord(rng)};
        source.push_back(p);
        m.normals[i] = n;
        // At x = 0 the row is (p × n, n); the residual the increment removes.
        const Point3 pn = cross(p, n);
        m.residuals[i] = -(dot(pn, rot) + shift * dot(n, n));
    }
    const std::vector<double> weights(50, 1.0);
    const Vec6 d = step_at(source, m, weights, Vec6{});

    const Point3 d_rot{d[0], d[1], d[2]};
    const Point3 d_trans{d[3], d[4], d[5]};
    EXPECT_NEAR(dot(d_rot, n), 0.0, 1e-12);
    EXPECT_NEAR(dot(d_trans, t1), 0.0, 1e-12);
    EXPECT_NEAR(dot(d_trans, t2), 0.0, 1e-12);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(d[i], wanted[i], 1e-12) << "entry " << i;
}

// One Gauss-Newton step on an exact problem with varied normals lands much
// closer to the solution (quadratically), from the identity and from a
// rotated start where the full derivative of se3_exp matters.
TEST(PointToPlaneStep, StepMovesTowardExactSolution) {
    struct Case {
        const char* name;
        Vec6 start;
        Vec6 offset;
    };
    const Case cases[] = {
        {"from identity", {0, 0, 0, 0, 0, 0}, {0.02, -0.01, 0.03, 0.05, -0.02, 0.01}},
        {"from rotated start", {0.5, 0.2, -0.3, 0.1, 0.2, 0.3}, {-0.03, 0.02, 0.01, 0.02, 0.04, -0.03}},
        {"large angle", {1.5, -2.0, 1.0, -1.1, 0.2, 0.6}, {0.01, 0.02, -0.02, -0.03, 0.01, 0.02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vec6 x_true;
        for (int i = 0; i < 6; ++i) x_true[i] = c.start[i] + c.offset[i];
        const Problem pr = make_problem(200, x_true, 5);
        Vec6 x = c.start;
        double err = distance(x, x_true);
        for (int step = 0; step < 2; ++step) {
            const Vec6 d = step_at(pr.source, matches_at(pr, x), pr.weights, x);
            for (int i = 0; i < 6; ++i) x[i] += d[i];
            const double next = distance(x, x_true);
            EXPECT_LT(next, 10.0 * err * err) << "step " << step;
            err = next;
        }
        EXPECT_LT(err, 1e-6);
    }
}

// Only one point carries weight; wherever it sits relative to the chunk
// boundary, the step is the minimum-norm solution of its single row.
TEST(PointToPlaneStep, ChunkBoundaryPointIsCounted) {
    struct Case {
        std::size_t n;
        std::size_t weighted;
    };
    const Case cases[] = {{16384, 16383}, {16385, 16384}, {16385, 16383}, {16385, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " weighted " << c.weighted);
        std::vector<Point3> source(c.n, Point3{0.5, -0.5, 0.25});
        PlaneMatches m(c.n);
        for (auto& nn : m.normals) nn = unit({1.0, 1.0, 1.0});
        for (auto& r : m.residuals) r = 1.0;
        std::vector<double> weights(c.n, 0.0);
        const Point3 p{0.3, -0.4, 1.2};
        const Point3 n = unit({1.0, 2.0, -2.0});
        const double r = 0.125;
        source[c.weighted] = p;
        m.normals[c.weighted] = n;
        m.residuals[c.weighted] = r;
        weights[c.weighted] = 3.0;

        const Vec6 d = step_at(source, m, weights, Vec6{});
        const Point3 pn = cross(p, n);
        const double j[6] = {pn.x, pn.y, pn.z, n.x, n.y, n.z};
        double jj = 0.0;
        for (double e : j) jj += e * e;
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(d[i], -r * j[i] / jj, 1e-14) << "entry " << i;
    }
}

// With fewer chunks than workers each chunk's sums are split among several
// workers, by the chunk's share of the points: on eight workers one chunk
// splits them three or four to a worker, two chunks seven, five chunks
// fourteen, and their short last chunk keeps all 27 on one; a chunk of a few
// thousand points is split too. Every seventh point has weight 0
// and an infinite residual, and the step is the second one made with the
// same scratch, whose first step had every point weighted: a row left from
// it would show.
TEST(PointToPlaneStep, BitIdenticalForAnyWorkerCount) {
    for (const std::size_t n : {std::size_t{3000}, REDUCTION_CHUNK - 100, 2 * REDUCTION_CHUNK - 7,
                                4 * REDUCTION_CHUNK + 1000}) {
        SCOPED_TRACE(::testing::Message() << "n " << n);
        const auto compute = [n]() {
            const Vec6 x_true{0.4, -0.2, 0.3, 0.1, 0.05, -0.2};
            const Problem pr = make_problem(n, x_true, 9);
            const Vec6 x{0.38, -0.21, 0.33, 0.12, 0.03, -0.18};
            PlaneMatches m = matches_at(pr, x);
            StepScratch scratch;
            point_to_plane_step(pr.source, m, pr.weights, x, pr.source, &scratch);
            std::vector<double> w = pr.weights;
            for (std::size_t i = 0; i < n; i += 7) {
                w[i] = 0.0;
                m.residuals[i] = INF;
            }
            const Vec6 d = point_to_plane_step(pr.source, m, w, x, pr.source, &scratch);
            return std::vector<double>(d.begin(), d.end());
        };
        const std::vector<double> one = tarnu::testing::run_forked("1", compute);
        const std::vector<double> many = tarnu::testing::run_forked("8", compute);
        ASSERT_EQ(one.size(), 6u);
        EXPECT_GT(std::fabs(one[0]), 1e-3);
        EXPECT_TRUE(tarnu::testing::bit_identical(one, many));
    }
}

TEST(PointToPlaneStep, ShortSequencesAreInternalFaults) {
    const Problem pr = make_problem(10, {0.02, -0.01, 0.03, 0.05, -0.02, 0.01}, 1);
    const PlaneMatches good = matches_at(pr, Vec6{});
    {
        const std::vector<double> short_weights(pr.weights.begin(), pr.weights.end() - 1);
        EXPECT_THROW(step_at(pr.source, good, short_weights, Vec6{}), InternalFault);
    }
    {
        PlaneMatches m = good;
        m.normals.pop_back();
        EXPECT_THROW(step_at(pr.source, m, pr.weights, Vec6{}), InternalFault);
    }
    {
        PlaneMatches m = good;
        m.residuals.pop_back();
        EXPECT_THROW(step_at(pr.source, m, pr.weights, Vec6{}), InternalFault);
    }
    EXPECT_THROW(weight_sum_chunk({5, 11}, pr.weights), InternalFault);
    EXPECT_EQ(weight_sum_chunk({5, 10}, pr.weights),
              ((((-0.0 + pr.weights[5]) + pr.weights[6]) + pr.weights[7]) + pr.weights[8]) +
                  pr.weights[9]);
    EXPECT_TRUE(std::signbit(weight_sum_chunk({3, 3}, pr.weights)));
    const ExpDerivatives d = exp_derivatives(Vec6{});
    EXPECT_THROW(plane_normal_equations_chunk({0, 11}, pr.weights, 1.0, pr.source, good, d),
                 InternalFault);
}

namespace {

// The plain solve of the step's normal equations, formed as the step forms
// them for a source of one chunk.
Vec6 plain_step(std::span<const Point3> source, const PlaneMatches& m, std::span<const double> w,
                const Vec6& x) {
    const ChunkRange all{0, source.size()};
    const double w_total = -0.0 + weight_sum_chunk(all, w);
    const NormalEquations part =
        plane_normal_equations_chunk(all, w, w_total, source, m, exp_derivatives(x));
    Eigen::Matrix<double, 6, 6> a;
    Eigen::Matrix<double, 6, 1> g;
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) a(r, c) = 0.0 + part[6 * r + c];
        g(r) = 0.0 + part[36 + r];
    }
    const auto d = truncated_svd_solve<SolveProducts::Sequential, 6>(a, g);
    if (!d) return Vec6{};
    return {(*d)(0), (*d)(1), (*d)(2), (*d)(3), (*d)(4), (*d)(5)};
}

bool same_bits(const Vec6& a, const Vec6& b) {
    for (int i = 0; i < 6; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0) return false;
    }
    return true;
}

// A source of n points of spread `size` about `centre`, matched at x = 0 to
// planes whose residuals are removed exactly by turning the source by w about
// `centre` and moving it by tau: the step is δ = (w, tau − w × centre).
struct Linear {
    std::vector<Point3> source;
    PlaneMatches matches;
    std::vector<double> weights;
    Vec6 delta;
};

Linear rotation_about_centre(const Point3& centre, double size, std::size_t n) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> coord(-1.0, 1.0);
    const Point3 w{0.02, -0.03, 0.05};
    const Point3 tau{0.01, 0.02, -0.01};
    Linear l{{}, PlaneMatches(n), std::vector<double>(n, 1.0), {}};
    for (std::size_t i = 0; i < n; ++i) {
        const Point3 u{size * coord(rng), size * coord(rng), size * coord(rng)};
        l.source.push_back({centre.x + u.x, centre.y + u.y, centre.z + u.z});
        const Point3 nrm = unit({coord(rng), coord(rng), coord(rng)});
        l.matches.normals[i] = nrm;
        l.matches.residuals[i] = -(dot(nrm, cross(w, u)) + dot(nrm, tau));
    }
    const Point3 wc = cross(w, centre);
    l.delta = {w.x, w.y, w.z, tau.x - wc.x, tau.y - wc.y, tau.z - wc.z};
    return l;
}

}  // namespace

// Wherever the plain solve keeps every component, or a second solve in other
// unknowns would keep no more, the step is the plain solve to the bit.
TEST(PointToPlaneStep, PlainSolveWhereItServes) {
    {
        SCOPED_TRACE("full rank");
        const Problem pr = make_problem(300, {0.1, -0.2, 0.15, 0.3, 0.1, -0.2}, 5);
        const Vec6 x{0.08, -0.18, 0.12, 0.25, 0.12, -0.15};
        const PlaneMatches m = matches_at(pr, x);
        EXPECT_TRUE(same_bits(step_at(pr.source, m, pr.weights, x), plain_step(pr.source, m, pr.weights, x)));
    }
    {
        // Every normal the same: three components are free in any unknowns.
        SCOPED_TRACE("planar");
        Problem pr = make_problem(300, {0.1, -0.2, 0.15, 0.3, 0.1, -0.2}, 6);
        for (auto& n : pr.normals) n = unit({1.0, 2.0, 2.0});
        const Vec6 x{0.08, -0.18, 0.12, 0.25, 0.12, -0.15};
        const PlaneMatches m = matches_at(pr, x);
        const Vec6 plain = plain_step(pr.source, m, pr.weights, x);
        EXPECT_TRUE(same_bits(step_at(pr.source, m, pr.weights, x), plain));
    }
}

// A source far from the origin (caller's units of a georeferenced scan), or
// much smaller than the coordinates it is measured against: the plain solve
// drops the rotation, the step does not, and it is the Gauss-Newton step.
// Below what the residuals' rounding resolves, the rotation is left alone.
TEST(PointToPlaneStep, RotationKeptWhereThePointsFixIt) {
    struct Case {
        const char* name;
        Point3 centre;
        double size;
        double reach;  // of the coordinates the residuals are measured against
        bool resolved;
    };
    const Case cases[] = {
        {"at 1e5 spanning 10", {1e5, 8e4, 100.0}, 10.0, 1e5, true},
        {"at 1e7 spanning 10", {1e7, 8e6, 100.0}, 10.0, 1e7, true},
        {"spanning 1e-8 of its frame", {0.0, 0.0, 0.0}, 1e-8, 1.0, true},
        {"spanning 1e-11 of its frame", {0.0, 0.0, 0.0}, 1e-11, 1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Linear l = rotation_about_centre(c.centre, c.size, 200);
        const Vec6 plain = plain_step(l.source, l.matches, l.weights, Vec6{});
        // The matches lie at a target point of that magnitude.
        const std::vector<Point3> target{{c.reach, 0.0, 0.0}};
        const Vec6 d = point_to_plane_step(l.source, l.matches, l.weights, Vec6{}, target);
        // The plain solve has lost the rotation.
        EXPECT_GT(std::fabs(plain[2] - l.delta[2]), 1e-3);
        if (c.resolved) {
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(d[i], l.delta[i], 1e-9) << "entry " << i;
            for (int i = 3; i < 6; ++i) {
                EXPECT_NEAR(d[i], l.delta[i], 1e-9 * (1.0 + std::fabs(l.delta[i]))) << "entry " << i;
            }
        } else {
            EXPECT_TRUE(same_bits(d, plain));
        }
    }
}
