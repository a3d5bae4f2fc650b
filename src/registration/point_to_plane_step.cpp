#include "registration/point_to_plane_step.hpp"

#include <cmath>
#include <optional>

#include <Eigen/Dense>

#include "geometry/rigid_motion.hpp"
#include "geometry/truncated_solve.hpp"
#include "parallel/chunked_reduction.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

namespace {

// Entry by entry: ((s0·m0 + s1·m1) + s2·m2) + s3·m3, the four terms added
// left to right in the order they are written in the derivative formulas.
Mat3 combine(double s0, const Mat3& m0, double s1, const Mat3& m1, double s2, const Mat3& m2,
             double s3, const Mat3& m3) {
    Mat3 m{};
    for (std::size_t e = 0; e < 9; ++e) {
        m[e] = ((s0 * m0[e] + s1 * m1[e]) + s2 * m2[e]) + s3 * m3[e];
    }
    return m;
}

// Checks that [start, end) lies inside a sequence of `length` entries.
void check_range(const ChunkRange& chunk, std::size_t length) {
    if (chunk.end > length) check_index(chunk.end - 1, length);
}

}  // namespace

ExpDerivatives exp_derivatives(const Vec6& x) {
    const double w0 = x[0];
    const double w1 = x[1];
    const double w2 = x[2];
    const Vec3 rho{x[3], x[4], x[5]};
    // α, β, γ of the rotation and of V(w), and their derivative factors
    // α′ = (1/θ)·dα/dθ and so on, so that ∂α/∂w_k = α′·w_k.
    const AngleCoefficients co = angle_coefficients(angle_sq(w0, w1, w2));
    const double alpha = co.alpha, d_alpha = co.d_alpha;
    const double beta = co.beta, d_beta = co.d_beta;
    const double gamma = co.gamma, d_gamma = co.d_gamma;

    const Mat3 k = cross_matrix(w0, w1, w2);
    const Mat3 k2 = multiply(k, k);
    const double w[3] = {w0, w1, w2};

    ExpDerivatives out{};
    for (int axis = 0; axis < 3; ++axis) {
        const Mat3 e = cross_matrix(axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0,
                                    axis == 2 ? 1.0 : 0.0);
        // [e_k]×·[w]× + [w]×·[e_k]×, the two products added entry by entry.
        const Mat3 ek_k = multiply(e, k);
        const Mat3 k_ek = multiply(k, e);
        Mat3 sym{};
        for (std::size_t i = 0; i < 9; ++i) sym[i] = ek_k[i] + k_ek[i];

        // The scalar factors are formed left to right: (α′·w_k), then times
        // each entry of [w]×; the four matrix terms are summed left to right.
        out.d_rotation[axis] =
            combine(alpha, e, d_alpha * w[axis], k, beta, sym, d_beta * w[axis], k2);
        const Mat3 dv = combine(beta, e, d_beta * w[axis], k, gamma, sym, d_gamma * w[axis], k2);
        out.d_translation[axis] = mat_vec(dv, rho);
    }
    out.left_jacobian = so3_left_jacobian({w0, w1, w2});
    return out;
}

double weight_sum_chunk(const ChunkRange& chunk, std::span<const double> weights) {
    check_range(chunk, weights.size());
    double sum = -0.0;
    for (std::size_t i = chunk.start; i < chunk.end; ++i) sum = sum + weights[i];
    return sum;
}

namespace {

// The 42 sums of one chunk. With `SourceCentred`, the rows are those of the
// same linearised residuals in other unknowns: the rotation measured in
// `rotation_unit` (a power of two) and the translation as the motion of the
// origin, so that a row is ((D_k·p)·n · unit for k = 0, 1, 2, then n).
template <bool SourceCentred>
NormalEquations normal_equations_chunk(const ChunkRange& chunk, std::span<const double> weights,
                                       double w_total, std::span<const Point3> source,
                                       const PlaneMatches& matches,
                                       const ExpDerivatives& derivatives, double rotation_unit) {
    check_range(chunk, weights.size());
    check_range(chunk, source.size());
    check_range(chunk, matches.normals.size());
    check_range(chunk, matches.residuals.size());

    const auto& d = derivatives.d_rotation;
    const auto& c = derivatives.d_translation;
    const Mat3& m = derivatives.left_jacobian;

    NormalEquations sums;
    sums.fill(0.0);
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
        const double w_hat = weights[i] / w_total;
        if (w_hat == 0.0) continue;
        const double sigma = std::sqrt(w_hat);
        const Point3& p = source[i];
        const Point3& n = matches.normals[i];
        const double r = matches.residuals[i];

        double j[6];
        for (int k = 0; k < 3; ++k) {
            const Vec3 dp = mat_vec(d[k], p.x, p.y, p.z);
            const double cn = (c[k][0] * n.x + c[k][1] * n.y) + c[k][2] * n.z;
            const double dpn = (dp[0] * n.x + dp[1] * n.y) + dp[2] * n.z;
            if constexpr (SourceCentred) {
                j[k] = dpn * rotation_unit;
            } else {
                j[k] = cn + dpn;
            }
        }
        if constexpr (SourceCentred) {
            j[3] = n.x;
            j[4] = n.y;
            j[5] = n.z;
        } else {
            for (int col = 0; col < 3; ++col) {
                j[3 + col] = (at(m, 0, col) * n.x + at(m, 1, col) * n.y) + at(m, 2, col) * n.z;
            }
        }

        double jw[6];
        for (int a = 0; a < 6; ++a) jw[a] = j[a] * sigma;
        const double rw = r * sigma;

        for (int a = 0; a < 6; ++a) {
            for (int b = 0; b < 6; ++b) sums[6 * a + b] = sums[6 * a + b] + jw[a] * jw[b];
        }
        for (int a = 0; a < 6; ++a) sums[36 + a] = sums[36 + a] - jw[a] * rw;
    }
    return sums;
}

}  // namespace

NormalEquations plane_normal_equations_chunk(const ChunkRange& chunk,
                                             std::span<const double> weights, double w_total,
                                             std::span<const Point3> source,
                                             const PlaneMatches& matches,
                                             const ExpDerivatives& derivatives) {
    return normal_equations_chunk<false>(chunk, weights, w_total, source, matches, derivatives, 1.0);
}

namespace {

constexpr Vec6 ZERO_STEP{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Col6 = Eigen::Matrix<double, 6, 1>;

// A minimum-norm solution of A·δ = g, dropping the components whose
// singular value is at or below the relative cut-off, and how many
// components it kept.
struct Solved {
    std::optional<Col6> delta;
    int kept = 0;
};

Solved solve_normal_equations(const NormalEquations& sums) {
    // Entry (a, b) sits at 6a + b.
    const Mat6 a = Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(sums.data());
    const Col6 g = Eigen::Map<const Col6>(sums.data() + 36);
    Solved solved;
    solved.delta = truncated_svd_solve<SolveProducts::Sequential, 6>(a, g, &solved.kept);
    return solved;
}

Vec6 to_step(const std::optional<Col6>& delta) {
    if (!delta) return ZERO_STEP;
    return {(*delta)(0), (*delta)(1), (*delta)(2), (*delta)(3), (*delta)(4), (*delta)(5)};
}

// A row of A is the derivative of a residual: its rotation part
// (D_k·p + c_k)·n, its translation part Mᵀ·n. The part D_k·p that tells
// rotations apart is the size of the source, while c_k·n, a multiple of the
// translation part, is as large as the translation parameter ρ. A source far
// smaller than its frame (the normalised frame, which one far target point
// can make huge) makes A nearly singular in the rotation; one far larger
// (caller's units without normalisation) makes the translation entries
// vanish beside the rotation ones. Either way the relative cut-off drops
// components that the points fix. Such a step is solved again in unknowns
// that take the translation part out of the rotation rows and measure the
// rotation in a power of two near the source's size; the solution is mapped
// back. Ordinary pairs, whose source spans a fair share of its frame, are
// never solved again.
constexpr int SOURCE_CENTRED_MIN_EXPONENT = 8;

// 2^e with 2^e times the source's largest coordinate near 1, or 0 when that
// coordinate lies within 2^±SOURCE_CENTRED_MIN_EXPONENT of 1 (or is zero).
double source_unit(std::span<const Point3> source) {
    double size = 0.0;
    for (const Point3& p : source) {
        size = std::fmax(size, std::fmax(std::fmax(std::fabs(p.x), std::fabs(p.y)), std::fabs(p.z)));
    }
    if (!(size > 0.0) || !std::isfinite(size)) return 0.0;
    const int e = -std::ilogb(size);
    if (e < SOURCE_CENTRED_MIN_EXPONENT && e > -SOURCE_CENTRED_MIN_EXPONENT) return 0.0;
    return std::ldexp(1.0, e);
}

// The increment in the parameters x from the solution y of the
// source-centred system. The rotation moves by δw = unit·y_w; the origin
// moves by y_t to t' = V(w)·ρ + y_t. The translation parameter is then set
// so that se3_exp of x + δ carries the origin to t' exactly: ρ + δρ =
// V(w + δw)⁻¹·t'. (Stepping ρ along the linearised screw instead would move
// the origin by an error of order |δw|²·|ρ|, far larger than such a source.)
std::optional<Vec6> from_source_centred(const Col6& y, double unit, const Vec6& x,
                                        const ExpDerivatives& d) {
    Vec6 delta{};
    for (int k = 0; k < 3; ++k) delta[k] = y(k) * unit;
    const Vec3 origin = mat_vec(d.left_jacobian, x[3], x[4], x[5]);
    const Vec3 moved{origin[0] + y(3), origin[1] + y(4), origin[2] + y(5)};

    const double w0 = x[0] + delta[0], w1 = x[1] + delta[1], w2 = x[2] + delta[2];
    const AngleCoefficients co = angle_coefficients(angle_sq(w0, w1, w2));
    const Mat3 k = cross_matrix(w0, w1, w2);
    const Vec3 rho = mat_vec(identity_plus(-0.5, k, co.inverse, multiply(k, k)), moved);
    for (int r = 0; r < 3; ++r) delta[3 + r] = rho[r] - x[3 + r];
    for (double v : delta) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return delta;
}

}  // namespace

Vec6 point_to_plane_step(std::span<const Point3> source, const PlaneMatches& matches,
                         std::span<const double> weights, const Vec6& x) {
    const std::size_t n = source.size();
    // Every per-point sequence must cover the source points.
    if (n > 0) {
        check_index(n - 1, weights.size());
        check_index(n - 1, matches.normals.size());
        check_index(n - 1, matches.residuals.size());
    }

    const ExpDerivatives derivatives = exp_derivatives(x);

    const std::array<double, 1> w_sum = chunked_sum<1>(
        n, -0.0, [&](const ChunkRange& chunk) -> std::array<double, 1> {
            return {weight_sum_chunk(chunk, weights)};
        });
    const double w_total = w_sum[0];
    if (!(std::isfinite(w_total) && w_total > 0.0)) return ZERO_STEP;

    const NormalEquations sums =
        chunked_sum<42>(n, 0.0, [&](const ChunkRange& chunk) -> NormalEquations {
            return plane_normal_equations_chunk(chunk, weights, w_total, source, matches,
                                                derivatives);
        });
    const Solved plain = solve_normal_equations(sums);
    if (plain.kept == 0 || plain.kept == 6) return to_step(plain.delta);

    // Components were dropped: see whether the rotation was lost only to the
    // size of the source.
    const double unit = source_unit(source);
    if (unit == 0.0) return to_step(plain.delta);
    const NormalEquations centred_sums =
        chunked_sum<42>(n, 0.0, [&](const ChunkRange& chunk) -> NormalEquations {
            return normal_equations_chunk<true>(chunk, weights, w_total, source, matches,
                                                derivatives, unit);
        });
    const Solved centred = solve_normal_equations(centred_sums);
    if (centred.kept <= plain.kept || !centred.delta) return to_step(plain.delta);
    const std::optional<Vec6> delta = from_source_centred(*centred.delta, unit, x, derivatives);
    return delta ? *delta : to_step(plain.delta);
}

}  // namespace tarnu
