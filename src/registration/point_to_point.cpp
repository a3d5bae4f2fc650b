/*
 * Fits a weighted similarity (rotation, optional uniform scale, translation) from source points to
 * their matched points, and runs the point-to-point iteration around that fit. Each iterate call
 * weights the current match distances through the kernel, fits a similarity from two chunked
 * reductions (weighted means, then centred cross-covariance and source spread), takes the rotation
 * from an SVD and, for accelerated methods, passes the fit's seven parameters through the Anderson
 * accelerator. The driver keeps the last plain fit so that an accelerated step which failed to
 * lower the energy can be rolled back, and it recomputes matches_ after each change it makes to
 * the transform.
 */
#include "registration/point_to_point.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/decompositions.hpp"
#include "geometry/rigid_motion.hpp"
#include "base/small_matrix.hpp"
#include "parallel/chunked_reduction.hpp"
#include "base/internal_fault.hpp"
#include "registration/anderson.hpp"
#include "registration/correspondences.hpp"
#include "registration/kernel.hpp"

namespace tarnu {
namespace {

double clamp_scale(double s, const ScaleBounds& b) {
    // A reversed pair of bounds is treated as a caller fault rather than clamped against.
    if (b.lower > b.upper) internal_fault("scale clamp with a lower bound above the upper bound");
    if (s < b.lower) return b.lower;
    if (s > b.upper) return b.upper;
    return s;  // NaN stays NaN
}

Mat3 transposed(const Mat3& m) {
    Mat3 t;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) at(t, i, j) = at(m, j, i);
    return t;
}

}  // namespace

// The accelerator starts from the start transform's seven parameters and last_fit_ is the start,
// so a rollback before any fit returns to the start.
template <class Kernel>
PointToPointDriver<Kernel>::PointToPointDriver(Frame& frame, const RunInputs& in)
    : accelerator_(anderson_window(in.config), similarity_parameters(in.start)),
      matches_(in.source.size()),
      last_fit_(in.start) {
    correspondences(frame, in.start);
}

template <class Kernel>
bool PointToPointDriver<Kernel>::iterate(Frame& frame, Kernel& kernel) {
    RunState& st = frame.state;
    const RegistrationConfig& config = frame.config;
    const bool anderson = uses_anderson(config.method);
    if (anderson) {
        double e = kernel.energy(matches_.distances);
        // The negated comparison also takes the fallback when either energy is NaN.
        if (!(st.previous_energy > e)) {
            // The energy did not drop: go back to the last plain fit and keep
            // the acceleration history.
            st.transform = last_fit_;
            // The accelerator's current iterate is moved to the plain fit, so its next step
            // continues from the restored transform.
            accelerator_.set_iterate(similarity_parameters(last_fit_));
            correspondences(frame, st.transform);
            // The energy is recomputed at the restored correspondences, so the next comparison
            // uses distances that belong to the same transform.
            e = kernel.energy(matches_.distances);
        }
        st.previous_energy = e;
    }
    // The weights must come after any rollback so that they match the distances of the restored
    // correspondences.
    kernel.weights(matches_.distances, frame.weights);
    // The iteration counts once the fit has formed its sums, also when the fit fails.
    st.total_iterations += 1;
    const std::optional<Similarity> fit = fit_similarity(
        frame.source, matches_.points, frame.weights, config.estimate_scale, config.scale_bounds);
    // On a failed fit the transform and the matches are left as they were.
    if (!fit) return false;
    st.transform = *fit;
    // last_fit_ only ever holds unaccelerated fits, so it is the rollback target.
    last_fit_ = *fit;

    if (anderson) {
        const std::array<double, 7> g = similarity_parameters(st.transform);
        const std::vector<double>& x = accelerator_.step(g);
        // The first six parameters are exponential coordinates and the seventh is the log of the
        // scale, so exp gives a positive scale that is clamped like the fit's scale, or forced to
        // 1 when scale is not estimated.
        Similarity accelerated = se3_exp({x[0], x[1], x[2], x[3], x[4], x[5]});
        accelerated.scale =
            config.estimate_scale ? clamp_scale(std::exp(x[6]), config.scale_bounds) : 1.0;
        // A non-finite accelerated transform is dropped and the plain fit is kept.
        if (transform_is_finite(accelerated)) st.transform = accelerated;
    }
    correspondences(frame, st.transform);
    return true;
}

template <class Kernel>
void PointToPointDriver<Kernel>::begin_next_stage(Frame& frame) {
    accelerator_.reset(similarity_parameters(frame.state.transform));
}

template <class Kernel>
void PointToPointDriver<Kernel>::correspondences(const Frame& frame, const Similarity& t) {
    point_correspondences(t, frame.source, frame.tree, matches_, frame.order, frame.queries);
}

template class PointToPointDriver<NoKernel>;
template class PointToPointDriver<WelschKernel>;

std::array<double, 7> similarity_parameters(const Similarity& t) {
    const Vec6 x = se3_log(t);
    // The floor keeps the logarithm finite for a zero or negative scale; a scale of 0 gives
    // ln(1e-12) ≈ −27.6.
    return {x[0], x[1], x[2], x[3], x[4], x[5], std::log(std::fmax(t.scale, SCALE_LOG_FLOOR))};
}

std::array<double, 7> weighted_sums_chunk(const ChunkRange& chunk, std::span<const double> weights,
                                          std::span<const Point3> source,
                                          std::span<const Point3> matched) {
    // Checks the chunk's last index against the shortest of the three sequences.
    check_index(chunk.end - 1, std::min({weights.size(), source.size(), matched.size()}));
    std::array<double, 7> s{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
        const double w = weights[i];
        const Point3& p = source[i];
        const Point3& q = matched[i];
        s[0] = s[0] + w;
        s[1] = s[1] + w * p.x;
        s[2] = s[2] + w * p.y;
        s[3] = s[3] + w * p.z;
        s[4] = s[4] + w * q.x;
        s[5] = s[5] + w * q.y;
        s[6] = s[6] + w * q.z;
    }
    return s;
}

std::array<double, 10> cross_covariance_chunk(const ChunkRange& chunk,
                                              std::span<const Point3> source, const Point3& pc,
                                              std::span<const Point3> matched, const Point3& qc,
                                              std::span<const double> weights) {
    check_index(chunk.end - 1, std::min({weights.size(), source.size(), matched.size()}));
    std::array<double, 10> s{};
    s.fill(0.0);
    for (std::size_t i = chunk.start; i < chunk.end; ++i) {
        const double w = weights[i];
        const double a[3] = {source[i].x - pc.x, source[i].y - pc.y, source[i].z - pc.z};
        const double b[3] = {matched[i].x - qc.x, matched[i].y - qc.y, matched[i].z - qc.z};
        for (int c = 0; c < 3; ++c) {
            const double wb = w * b[c];
            // After division by W, fit_similarity reads slot 3c + r as m(r, c), so m = Σ w·a·bᵀ /
            // W, with source offsets along the rows and matched offsets along the columns.
            for (int r = 0; r < 3; ++r) s[3 * c + r] = s[3 * c + r] + wb * a[r];
        }
        s[9] = s[9] + ((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]) * w;
    }
    return s;
}

std::optional<Similarity> fit_similarity(std::span<const Point3> source,
                                         std::span<const Point3> matched,
                                         std::span<const double> weights, bool estimate_scale,
                                         const ScaleBounds& bounds) {
    const std::size_t n = source.size();
    const std::array<double, 7> sums = chunked_sum<7>(n, 0.0, [&](const ChunkRange& c) {
        return weighted_sums_chunk(c, weights, source, matched);
    });
    const double w = sums[0];
    // Zero, negative, NaN or infinite total weight (for example, all weights zero) yields no fit.
    if (!(std::isfinite(w) && w > 0.0)) return std::nullopt;
    const Point3 pc{sums[1] / w, sums[2] / w, sums[3] / w};
    const Point3 qc{sums[4] / w, sums[5] / w, sums[6] / w};

    const std::array<double, 10> cov = chunked_sum<10>(n, 0.0, [&](const ChunkRange& c) {
        return cross_covariance_chunk(c, source, pc, matched, qc, weights);
    });
    Mat3 m;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) at(m, r, c) = cov[3 * c + r] / w;
    const double var = cov[9] / w;

    const std::optional<Svd3> svd = svd3(m);
    if (!svd) return std::nullopt;
    // V·Uᵀ maps the centred source directions onto the centred target ones.
    const Mat3 rot = rotation_from_svd(transposed(svd->vt), transposed(svd->u)).rotation;

    double s = 1.0;
    // A spread of zero or less (every source point at the centroid) keeps the scale at 1.
    if (estimate_scale && var > 0.0) {
        double d[3];
        for (int i = 0; i < 3; ++i) {
            // d[i] is the diagonal entry (R·m)ᵢᵢ, so tr = trace(R·m). If every matched offset
            // equals 2·R·a, then R·m = 2·R·C·Rᵀ with trace 2·var, and s = 2.
            d[i] = (at(rot, i, 0) * at(m, 0, i) + at(rot, i, 1) * at(m, 1, i)) +
                   at(rot, i, 2) * at(m, 2, i);
        }
        const double tr = ((0.0 + d[0]) + d[1]) + d[2];
        s = clamp_scale(tr / var, bounds);
    }

    Similarity out;
    out.rotation = rot;
    out.scale = s;
    const Vec3 moved = out.rotate_scaled(pc);
    // The translation maps the source centroid onto the target centroid: t = qc − s·R·pc.
    out.translation = {qc.x - moved[0], qc.y - moved[1], qc.z - moved[2]};
    if (!transform_is_finite(out)) return std::nullopt;
    return out;
}

}  // namespace tarnu
