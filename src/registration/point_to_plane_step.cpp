#include "registration/point_to_plane_step.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <Eigen/Dense>

#include "geometry/bounding_box.hpp"
#include "geometry/rigid_motion.hpp"
#include "geometry/truncated_solve.hpp"
#include "parallel/chunked_reduction.hpp"
#include "parallel/worker_pool.hpp"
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

// Forms the row of source point i (J_a·σ and r·σ, σ = √(w_i / W)); false
// for a point of zero relative weight, which takes no part. With `Centred`,
// the rows are those of the same linearised residuals in other unknowns: the
// rotation δw and the motion δu of the point `centre` under the linearised
// transform, so that a row is ((D_k·(p − centre))·n for k = 0, 1, 2, then n).
template <bool Centred>
[[gnu::always_inline]] inline bool weighted_row(std::size_t i, std::span<const double> weights,
                                                double w_total, std::span<const Point3> source,
                                                const PlaneMatches& matches,
                                                const ExpDerivatives& derivatives,
                                                const Vec3& centre, WeightedRow& row) {
    const double w_hat = weights[i] / w_total;
    if (w_hat == 0.0) return false;
    const double sigma = std::sqrt(w_hat);
    const Point3& p = source[i];
    const Point3& n = matches.normals[i];
    const double r = matches.residuals[i];
    const auto& d = derivatives.d_rotation;
    const auto& c = derivatives.d_translation;
    const Mat3& m = derivatives.left_jacobian;

    // Each J_a is scaled by σ as soon as it is formed: kept in a local
    // array and read back, the entries went through the stack in pairs that
    // straddled the scalar stores just made, and every point stalled on it.
    if constexpr (Centred) {
        const double qx = p.x - centre[0], qy = p.y - centre[1], qz = p.z - centre[2];
        for (int k = 0; k < 3; ++k) {
            const Vec3 dp = mat_vec(d[k], qx, qy, qz);
            row.jw[k] = ((dp[0] * n.x + dp[1] * n.y) + dp[2] * n.z) * sigma;
        }
        row.jw[3] = n.x * sigma;
        row.jw[4] = n.y * sigma;
        row.jw[5] = n.z * sigma;
    } else {
        for (int k = 0; k < 3; ++k) {
            const Vec3 dp = mat_vec(d[k], p.x, p.y, p.z);
            const double cn = (c[k][0] * n.x + c[k][1] * n.y) + c[k][2] * n.z;
            const double dpn = (dp[0] * n.x + dp[1] * n.y) + dp[2] * n.z;
            row.jw[k] = (cn + dpn) * sigma;
        }
        for (int col = 0; col < 3; ++col) {
            row.jw[3 + col] =
                ((at(m, 0, col) * n.x + at(m, 1, col) * n.y) + at(m, 2, col) * n.z) * sigma;
        }
    }
    row.rw = r * sigma;
    return true;
}

// Adds one row to the sums. J_a·J_b and J_b·J_a are the same product, so
// the entry below the diagonal is the same sum as its mirror: only the
// upper triangle is accumulated (mirror_lower copies it down).
inline void accumulate(NormalEquations& sums, const WeightedRow& row) {
    for (int a = 0; a < 6; ++a) {
        for (int b = a; b < 6; ++b) sums[6 * a + b] = sums[6 * a + b] + row.jw[a] * row.jw[b];
    }
    for (int a = 0; a < 6; ++a) sums[36 + a] = sums[36 + a] - row.jw[a] * row.rw;
}

inline void mirror_lower(NormalEquations& sums) {
    for (int a = 1; a < 6; ++a) {
        for (int b = 0; b < a; ++b) sums[6 * a + b] = sums[6 * b + a];
    }
}

// The 42 sums of one chunk, each from +0.0 in index order.
template <bool Centred>
NormalEquations normal_equations_chunk(const ChunkRange& chunk, std::span<const double> weights,
                                       double w_total, std::span<const Point3> source,
                                       const PlaneMatches& matches,
                                       const ExpDerivatives& derivatives, const Vec3& centre) {
    check_range(chunk, weights.size());
    check_range(chunk, source.size());
    check_range(chunk, matches.normals.size());
    check_range(chunk, matches.residuals.size());
    NormalEquations sums;
    sums.fill(0.0);
    WeightedRow row;
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
        if (weighted_row<Centred>(i, weights, w_total, source, matches, derivatives, centre, row)) {
            accumulate(sums, row);
        }
    }
    mirror_lower(sums);
    return sums;
}

// The 27 sums a chunk accumulates (the upper triangle, then the right-hand
// side), as the two entries of a spread row whose product each adds: (a, b)
// for entry 6a + b, and (a, 6) for the right-hand side's entry 36 + a.
struct Accumulator {
    std::uint8_t a, b;
};
inline constexpr std::array<Accumulator, 27> ACCUMULATORS = [] {
    std::array<Accumulator, 27> out{};
    std::size_t q = 0;
    for (std::uint8_t a = 0; a < 6; ++a)
        for (std::uint8_t b = a; b < 6; ++b) out[q++] = {a, b};
    for (std::uint8_t a = 0; a < 6; ++a) out[q++] = {a, 6};
    return out;
}();

// Rows formed per piece of the spread pass, and the least points worth
// spreading a chunk for: below it two passes cost more than they save.
constexpr std::size_t ROW_GRAIN = 256;
constexpr std::size_t SPREAD_MIN_POINTS = 2048;

// The sums accs[0 … Count) over the rows start … end−1 (each entry read from
// its column, n values long), side by side in one sweep, each from +0.0 in
// index order. A right-hand side sum adds
// J_a·σ·(−r·σ), which is −(J_a·σ·r·σ) to the bit, so it is the same sum as
// the chunk's subtraction; a zero row adds a zero, which leaves a sum that
// starts from +0.0 as it is (such a sum is never −0.0), as skipping it does.
template <std::size_t Count>
void sweep_rows(const double* columns, std::size_t n, std::size_t start, std::size_t end,
                const Accumulator* accs, double* out) {
    const double* a[Count];
    const double* b[Count];
    double sums[Count];
    for (std::size_t k = 0; k < Count; ++k) {
        a[k] = columns + accs[k].a * n;
        b[k] = columns + accs[k].b * n;
        sums[k] = 0.0;
    }
    for (std::size_t i = start; i < end; ++i) {
        for (std::size_t k = 0; k < Count; ++k) sums[k] = sums[k] + a[k][i] * b[k][i];
    }
    for (std::size_t k = 0; k < Count; ++k) out[k] = sums[k];
}

// The widest sweep: a lane with more sums sweeps the rows once per group of
// this many.
constexpr std::size_t SWEEP_WIDTH = 8;

void sweep_group(const double* columns, std::size_t n, std::size_t start, std::size_t end,
                 const Accumulator* accs, std::size_t count, double* out) {
    switch (count) {
        case 1: return sweep_rows<1>(columns, n, start, end, accs, out);
        case 2: return sweep_rows<2>(columns, n, start, end, accs, out);
        case 3: return sweep_rows<3>(columns, n, start, end, accs, out);
        case 4: return sweep_rows<4>(columns, n, start, end, accs, out);
        case 5: return sweep_rows<5>(columns, n, start, end, accs, out);
        case 6: return sweep_rows<6>(columns, n, start, end, accs, out);
        case 7: return sweep_rows<7>(columns, n, start, end, accs, out);
        case 8: return sweep_rows<8>(columns, n, start, end, accs, out);
        default: internal_fault("a sweep wider than its widest kind");
    }
}

// The chunk partials of the plain system when there are fewer chunks than
// workers, so that one worker per chunk would leave the others idle: the
// rows are formed in one pass over all points, then each chunk's sums are
// split among several workers, each adding its own accumulators over the
// chunk's rows in index order, a chunk split the more ways the more rows it
// has (so that the last chunk of a cloud, often short, does not hold up the
// others). Every sum receives the same products in the same order as in
// normal_equations_chunk, so the partials are the same bits.
std::vector<NormalEquations> spread_chunk_partials(std::span<const ChunkRange> chunks,
                                                   std::span<const double> weights, double w_total,
                                                   std::span<const Point3> source,
                                                   const PlaneMatches& matches,
                                                   const ExpDerivatives& derivatives,
                                                   std::size_t workers, StepScratch& scratch) {
    const std::size_t n = source.size();
    if (scratch.size != SPREAD_ENTRIES * n) {
        scratch.columns = std::make_unique_for_overwrite<double[]>(SPREAD_ENTRIES * n);
        scratch.size = SPREAD_ENTRIES * n;
    }
    double* const columns = scratch.columns.get();
    const Vec3 origin{0.0, 0.0, 0.0};
    parallel_for(n, ROW_GRAIN, [&](std::size_t i) {
        WeightedRow row;
        double v[SPREAD_ENTRIES] = {};
        if (weighted_row<false>(i, weights, w_total, source, matches, derivatives, origin, row)) {
            for (int a = 0; a < 6; ++a) v[a] = row.jw[a];
            v[6] = -row.rw;
        }
        for (std::size_t a = 0; a < SPREAD_ENTRIES; ++a) columns[a * n + i] = v[a];
    });
    std::vector<NormalEquations> partials(chunks.size());
    for (NormalEquations& p : partials) p.fill(0.0);
    // The lanes: one per worker, each a run of one chunk's sums. A chunk
    // starts with one lane; each further lane goes to the chunk whose lanes
    // are the longest (rows times sums a lane), at most one lane per sum, so
    // that the longest lane, which the pass waits for, is as short as whole
    // lanes make it.
    const std::size_t sums = ACCUMULATORS.size();
    std::vector<std::size_t> ways(chunks.size(), 1);
    const auto lane_work = [&](std::size_t c) {
        return (chunks[c].end - chunks[c].start) * ((sums + ways[c] - 1) / ways[c]);
    };
    for (std::size_t made = chunks.size(); made < workers; ++made) {
        std::size_t longest = chunks.size();
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            if (ways[c] < sums && (longest == chunks.size() || lane_work(c) > lane_work(longest))) longest = c;
        }
        if (longest == chunks.size()) break;
        ++ways[longest];
    }
    struct Lane {
        std::size_t chunk, first, last;
    };
    std::vector<Lane> lanes;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (std::size_t k = 0; k < ways[c]; ++k) lanes.push_back(Lane{c, k * sums / ways[c], (k + 1) * sums / ways[c]});
    }
    parallel_for(lanes.size(), 1, [&](std::size_t task) {
        const ChunkRange& chunk = chunks[lanes[task].chunk];
        const std::size_t first = lanes[task].first;
        const std::size_t last = lanes[task].last;
        NormalEquations& out = partials[lanes[task].chunk];
        for (std::size_t group = first; group < last; group += SWEEP_WIDTH) {
            const std::size_t count = std::min(SWEEP_WIDTH, last - group);
            double sums[SWEEP_WIDTH];
            sweep_group(columns, n, chunk.start, chunk.end, &ACCUMULATORS[group], count, sums);
            for (std::size_t k = 0; k < count; ++k) {
                const Accumulator acc = ACCUMULATORS[group + k];
                out[acc.b == 6 ? 36 + acc.a : 6 * acc.a + acc.b] = sums[k];
            }
        }
    });
    for (NormalEquations& p : partials) mirror_lower(p);
    return partials;
}

// The plain system's 42 sums: the partials of the chunks, from the chunks'
// workers or spread over more of them, added componentwise in chunk order
// from +0.0.
NormalEquations plain_normal_equations(std::span<const double> weights, double w_total,
                                       std::span<const Point3> source,
                                       const PlaneMatches& matches,
                                       const ExpDerivatives& derivatives, StepScratch* scratch) {
    const std::vector<ChunkRange> chunks = chunk_ranges(source.size());
    const std::size_t workers = worker_count();
    std::vector<NormalEquations> partials;
    if (chunks.size() < workers && source.size() >= SPREAD_MIN_POINTS) {
        StepScratch own;
        partials = spread_chunk_partials(chunks, weights, w_total, source, matches, derivatives, workers,
                                         scratch != nullptr ? *scratch : own);
    } else {
        partials = parallel_map_chunks<NormalEquations>(
            std::span<const ChunkRange>(chunks), [&](const ChunkRange& chunk) {
                return plane_normal_equations_chunk(chunk, weights, w_total, source, matches, derivatives);
            });
    }
    NormalEquations total;
    total.fill(0.0);
    for (const NormalEquations& p : partials) {
        for (std::size_t k = 0; k < total.size(); ++k) total[k] = total[k] + p[k];
    }
    return total;
}

}  // namespace

NormalEquations plane_normal_equations_chunk(const ChunkRange& chunk,
                                             std::span<const double> weights, double w_total,
                                             std::span<const Point3> source,
                                             const PlaneMatches& matches,
                                             const ExpDerivatives& derivatives) {
    return normal_equations_chunk<false>(chunk, weights, w_total, source, matches, derivatives,
                                          Vec3{0.0, 0.0, 0.0});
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

Solved solve_normal_equations(const NormalEquations& sums, double floor = 0.0) {
    // Entry (a, b) sits at 6a + b.
    const Mat6 a = Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(sums.data());
    const Col6 g = Eigen::Map<const Col6>(sums.data() + 36);
    Solved solved;
    solved.delta = truncated_svd_solve<SolveProducts::Sequential, 6>(a, g, &solved.kept, floor);
    return solved;
}

Vec6 to_step(const std::optional<Col6>& delta) {
    if (!delta) return ZERO_STEP;
    return {(*delta)(0), (*delta)(1), (*delta)(2), (*delta)(3), (*delta)(4), (*delta)(5)};
}

// Where the plain system drops components, they may be lost to the choice of
// unknowns rather than to the points. A row of A is the derivative of a
// residual: its rotation part (D_k·p + c_k)·n is measured about the frame's
// origin and carries c_k·n, a multiple of the translation part as large as
// the translation parameter ρ; its translation part is Mᵀ·n. A source far
// from the origin (the caller's units of a georeferenced scan) or far smaller
// than its translation makes the rotation columns nearly a combination of the
// translation ones, and a source much smaller than its frame makes them tiny:
// either way the relative cut-off drops what the points fix.
//
// The same linearised residuals are then written in other unknowns: the
// rotation δw, measured in a power of two λ near the source's size (δw = λ·y),
// and the motion δu of the source's weighted centre c under the linearised
// transform, δu = Σ_k (D_k·c + c_k)·δw_k + M·δρ. A row becomes
// (λ·(D_k·(p − c))·n for k = 0, 1, 2, then n). The map between the two sets
// of unknowns is linear and invertible, so where both systems keep every
// component they give the same step in exact arithmetic; the re-solved
// step is mapped back by that map and is used only when it keeps more
// components than the plain one.
//
// What the rounding of the residuals allows: a residual is formed from the
// transformed source point and its match, so it carries an error of about
// η = 2^−52·(reach + |t|), with `reach` the largest coordinate magnitude of
// the source and of the matched target points (a target point that no
// residual was measured against does not count) and t the current
// translation. Through
// a component of singular value σ of the rescaled system that error moves the
// solution by about λ·η/√σ relative to the source's size; a component is kept
// only where that stays below 2^−RESOLVE_DIGITS.
constexpr int RESOLVE_DIGITS = 20;

// Σ ŵ_i·p_i in chunks, each chunk's terms from +0.0 in index order, the
// partials added in chunk order.
Vec3 weighted_centre(std::span<const Point3> source, std::span<const double> weights,
                     double w_total) {
    const std::array<double, 3> c =
        chunked_sum<3>(source.size(), 0.0, [&](const ChunkRange& chunk) -> std::array<double, 3> {
            std::array<double, 3> s{0.0, 0.0, 0.0};
            for (std::size_t i = chunk.start; i < chunk.end; ++i) {
                const double w_hat = weights[i] / w_total;
                s[0] = s[0] + w_hat * source[i].x;
                s[1] = s[1] + w_hat * source[i].y;
                s[2] = s[2] + w_hat * source[i].z;
            }
            return s;
        });
    return {c[0], c[1], c[2]};
}

// The exponent e of λ = 2^e that brings the rotation block's trace near the
// translation block's.
int rotation_exponent(const NormalEquations& a) {
    const double rotation = (a[0] + a[7]) + a[14];
    const double translation = (a[21] + a[28]) + a[35];
    if (!(rotation > 0.0) || !(translation > 0.0) || !std::isfinite(rotation) ||
        !std::isfinite(translation)) {
        return 0;
    }
    return (std::ilogb(translation) - std::ilogb(rotation)) / 2;
}

// The largest coordinate magnitude of the source and of the target points
// the matches lie at (`target` indexed by the matches' positions).
double residual_reach(std::span<const Point3> source, const PlaneMatches& matches,
                      std::span<const Point3> target) {
    double reach = coordinate_reach(source);
    for (std::size_t k = 0; k < source.size(); ++k) {
        const std::uint32_t at = matches.positions[k];
        check_index(at, target.size());
        const Point3& b = target[at];
        reach = std::fmax(reach, max_magnitude(b.x, b.y, b.z));
    }
    return reach;
}

// The step from the re-solved system, or nothing when it keeps no more
// components than the plain solve (`plain_kept`).
std::optional<Vec6> centred_step(std::span<const Point3> source, const PlaneMatches& matches,
                                 std::span<const double> weights, double w_total, const Vec6& x,
                                 std::span<const Point3> target, const ExpDerivatives& d,
                                 int plain_kept) {
    const Vec3 c = weighted_centre(source, weights, w_total);
    NormalEquations sums =
        chunked_sum<42>(source.size(), 0.0, [&](const ChunkRange& chunk) -> NormalEquations {
            return normal_equations_chunk<true>(chunk, weights, w_total, source, matches, d, c);
        });
    // Scaling by powers of two is exact.
    const int e = rotation_exponent(sums);
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            sums[6 * a + b] = std::ldexp(sums[6 * a + b], (a < 3 ? e : 0) + (b < 3 ? e : 0));
        }
        if (a < 3) sums[36 + a] = std::ldexp(sums[36 + a], e);
    }
    const Vec3 t = mat_vec(d.left_jacobian, x[3], x[4], x[5]);
    const double reach = residual_reach(source, matches, target);
    const double noise = std::ldexp(reach + max_magnitude(t[0], t[1], t[2]), RESOLVE_DIGITS + e - 52);
    const Solved solved = solve_normal_equations(sums, noise * noise);
    if (solved.kept <= plain_kept || !solved.delta) return std::nullopt;

    const Col6& y = *solved.delta;
    Vec6 delta{};
    for (int k = 0; k < 3; ++k) delta[k] = std::ldexp(y(k), e);
    // δρ = M⁻¹·(δu − Σ_k (D_k·c + c_k)·δw_k).
    Vec3 u{y(3), y(4), y(5)};
    for (int k = 0; k < 3; ++k) {
        const Vec3 dc = mat_vec(d.d_rotation[k], c);
        for (int r = 0; r < 3; ++r) u[r] = u[r] - (dc[r] + d.d_translation[k][r]) * delta[k];
    }
    const AngleCoefficients co = angle_coefficients(angle_sq(x[0], x[1], x[2]));
    const Mat3 k = cross_matrix(x[0], x[1], x[2]);
    const Vec3 rho = mat_vec(identity_plus(-0.5, k, co.inverse, multiply(k, k)), u);
    for (int r = 0; r < 3; ++r) delta[3 + r] = rho[r];
    for (double v : delta) {
        if (!std::isfinite(v)) return std::nullopt;
    }
    return delta;
}

}  // namespace

Vec6 point_to_plane_step(std::span<const Point3> source, const PlaneMatches& matches,
                         std::span<const double> weights, const Vec6& x,
                         std::span<const Point3> target, StepScratch* scratch) {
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
        plain_normal_equations(weights, w_total, source, matches, derivatives, scratch);
    const Solved plain = solve_normal_equations(sums);
    if (plain.kept == 0 || plain.kept == 6) return to_step(plain.delta);

    const std::optional<Vec6> centred =
        centred_step(source, matches, weights, w_total, x, target, derivatives, plain.kept);
    return centred ? *centred : to_step(plain.delta);
}

}  // namespace tarnu
