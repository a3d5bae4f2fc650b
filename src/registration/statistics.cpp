#include "registration/statistics.hpp"

#include <cmath>
#include <limits>

#include "registration/kernel.hpp"

namespace tarnu {

namespace {

// The inlier rmse and ratio by the kernel's inlier rule. With every residual
// an inlier (no kernel) they are the rmse itself and 1.0: the same sum in the
// same order, divided by the same count.
template <class Kernel>
void inlier_statistics(const std::vector<double>& r, const Kernel& kernel, double nu, double S,
                       Registration& out) {
    const double n = static_cast<double>(r.size());
    std::uint64_t count = 0;
    double inlier_sq = 0.0;
    for (double ri : r) {
        if (kernel.inlier(ri, nu)) {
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
}

}  // namespace

template <class Kernel>
Registration finish_registration(const Normalization& norm, RawResult raw, const Kernel& kernel) {
    const double S = norm.scale;
    const Similarity& t = raw.transform;
    Registration out;
    out.rotation = t.rotation;
    out.scale = t.scale;
    const Vec3 v = t.rotate_scaled(norm.source_offset);
    const double b[3] = {norm.target_offset.x, norm.target_offset.y, norm.target_offset.z};
    for (int i = 0; i < 3; ++i) out.translation[i] = S * ((t.translation[i] - v[i]) + b[i]);

    // ν is a length.
    if (raw.nu) out.nu = S * *raw.nu;
    out.energy = kernel.energy_in_units(raw.energy, S);

    const std::vector<double>& r = raw.residuals;
    const double n = static_cast<double>(r.size());
    double sq = 0.0;
    for (double ri : r) sq = sq + ri * ri;
    out.rmse = std::sqrt(sq / n) * S;

    inlier_statistics(r, kernel, raw.nu.value_or(0.0), S, out);

    out.iterations = raw.iterations;
    // A run can stop on a small change while its residuals, its transform or
    // its ν have overflowed in the caller's units, after it carried the source
    // further from the target than it began, or with not a single inlier (a
    // robust run whose weights no longer saw the target). Such a result is
    // not reported as converged.
    const bool finite = std::isfinite(out.rmse) && std::isfinite(out.translation[0]) &&
                        std::isfinite(out.translation[1]) && std::isfinite(out.translation[2]) &&
                        (!out.nu || std::isfinite(*out.nu));
    const bool unsupported = raw.nu && out.inlier_ratio == 0.0;
    out.converged = raw.converged && finite && !raw.ended_further && !unsupported;
    return out;
}

template Registration finish_registration(const Normalization&, RawResult, const NoKernel&);
template Registration finish_registration(const Normalization&, RawResult, const WelschKernel&);

bool ended_further(std::span<const double> start, std::span<const double> end, double reach,
                   double energy, double start_energy) {
    const double floor = std::ldexp(reach, -26);
    const double slack = static_cast<double>(end.size()) * (floor * floor);
    return plain_energy(end) > 4.0 * plain_energy(start) + slack && !(energy < start_energy);
}

}  // namespace tarnu
