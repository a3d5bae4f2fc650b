/*
 * Converts a raw run result from normalized coordinates back to the caller's units and derives its
 * error statistics. The normalization scale S and the two offsets fix the translation, while the
 * rotation and the scale carry over unchanged. The residuals give the RMSE, and when a kernel
 * width nu is present, residuals below INLIER_FACTOR·nu give the inlier RMSE and the inlier ratio.
 */
#include "registration/result_statistics.hpp"

#include <cmath>
#include <limits>

namespace tarnu {

Registration finish_registration(const Normalization& norm, RawResult raw) {
    const double S = norm.scale;
    const Similarity& t = raw.transform;
    Registration out;
    out.rotation = t.rotation;
    out.scale = t.scale;
    const Vec3 v = t.rotate_scaled(norm.source_offset);
    const double b[3] = {norm.target_offset.x, norm.target_offset.y, norm.target_offset.z};
    // The source offset is moved through the scaled rotation and removed, the target offset is
    // added back, and the result is multiplied by S.
    for (int i = 0; i < 3; ++i) out.translation[i] = S * ((t.translation[i] - v[i]) + b[i]);

    if (raw.nu) out.nu = S * *raw.nu;
    // With nu the energy is reported unchanged; without it, the energy is multiplied by S² like a
    // squared distance.
    out.energy = raw.nu ? raw.energy : (raw.energy * S) * S;

    const std::vector<double>& r = raw.residuals;
    const double n = static_cast<double>(r.size());
    double sq = 0.0;
    for (double ri : r) sq = sq + ri * ri;
    // Empty residuals give 0/0, a NaN RMSE, so such a result is never marked converged.
    out.rmse = std::sqrt(sq / n) * S;

    if (raw.nu) {
        const double threshold = INLIER_FACTOR * *raw.nu;
        std::uint64_t count = 0;
        double inlier_sq = 0.0;
        for (double ri : r) {
            // The comparison is strict: a residual equal to the threshold, or a NaN residual, is
            // not an inlier.
            if (threshold > ri) {
                ++count;
                inlier_sq = inlier_sq + ri * ri;
            }
        }
        if (count > 0) {
            out.inlier_rmse = std::sqrt(inlier_sq / static_cast<double>(count)) * S;
            out.inlier_ratio = static_cast<double>(count) / n;
        } else {
            out.inlier_rmse = std::numeric_limits<double>::quiet_NaN();
            out.inlier_ratio = 0.0;
        }
    } else {
        // Without a kernel width every point counts as an inlier.
        out.inlier_rmse = out.rmse;
        out.inlier_ratio = 1.0;
    }
    out.iterations = raw.iterations;
    // A run can stop on a small change while its residuals or its transform
    // have overflowed in the caller's units; such a result is not reported as
    // converged.
    const bool finite = std::isfinite(out.rmse) && std::isfinite(out.translation[0]) &&
                        std::isfinite(out.translation[1]) && std::isfinite(out.translation[2]);
    out.converged = raw.converged && finite;
    return out;
}

}  // namespace tarnu
