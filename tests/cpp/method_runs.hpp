// A registration run as the entry point runs it, keeping the driver's raw
// result (residuals, the transform in the normalised frame) beside the
// caller's, and without the entry point's checks, so that tests can feed the
// drivers clouds the checks would refuse.
#pragma once

#include <cmath>
#include <cstring>
#include <vector>

#include "records/method.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "registration/normalization.hpp"
#include "registration/point_to_plane.hpp"
#include "registration/point_to_point.hpp"
#include "registration/kernel.hpp"
#include "registration/run.hpp"
#include "search/kdtree.hpp"

namespace tarnu::testing {

struct MethodRun {
    Registration result;
    RawResult raw;
};

// n / |n| for normals whose squared length is a normal number, as the entry
// point forms them.
inline std::vector<Point3> unit_normals(const std::vector<Point3>& normals) {
    std::vector<Point3> out(normals.size());
    for (std::size_t i = 0; i < normals.size(); ++i) {
        const Point3& n = normals[i];
        const double len = std::sqrt((n.x * n.x + n.y * n.y) + n.z * n.z);
        out[i] = {n.x / len, n.y / len, n.z / len};
    }
    return out;
}

// Normalises both clouds, runs the driver of the method's residual from the
// configured start and finishes the result. A point-to-point method ignores
// `normals`; a point-to-plane method gets them as unit vectors.
inline MethodRun run_method(const std::vector<Point3>& source, const std::vector<Point3>& target,
                            const std::vector<Point3>& normals, const RegistrationConfig& config) {
    const Normalization n = compute_normalization(source, target, config.normalize);
    const auto src = normalize_points(source, n.source_offset, n.scale);
    const auto tgt = normalize_points(target, n.target_offset, n.scale);
    const Similarity start = initial_transform_normalized(n, config);
    const KdTree tree(tgt);
    const MethodRow& row = method_row(config.method);
    const std::vector<Point3> unit =
        row.residual == Residual::PointToPlane ? unit_normals(normals) : std::vector<Point3>{};
    const RunInputs in{src, tgt, unit, tree, config, start, n};
    const auto finish = [&](auto&& kernel, RawResult raw) {
        RawResult copy = raw;
        return MethodRun{finish_registration(n, std::move(raw), kernel), std::move(copy)};
    };
    const auto with = [&]<template <class> class Driver>() {
        if (row.kernel == KernelKind::Welsch) {
            WelschKernel k(src.size());
            return finish(k, drive<Driver>(in, k));
        }
        NoKernel k(src.size());
        return finish(k, drive<Driver>(in, k));
    };
    return row.residual == Residual::PointToPlane ? with.template operator()<PointToPlaneDriver>()
                                                  : with.template operator()<PointToPointDriver>();
}

inline MethodRun run_method(const std::vector<Point3>& source, const std::vector<Point3>& target,
                            const RegistrationConfig& config) {
    return run_method(source, target, {}, config);
}

// Every number of a result, for comparisons bit for bit.
inline std::vector<double> result_numbers(const Registration& r) {
    std::vector<double> out(r.rotation.begin(), r.rotation.end());
    out.insert(out.end(), r.translation.begin(), r.translation.end());
    out.insert(out.end(), {r.scale, r.energy, r.rmse, r.inlier_rmse, r.inlier_ratio,
                           static_cast<double>(r.iterations), r.nu.value_or(-1.0),
                           r.converged ? 1.0 : 0.0});
    return out;
}

// Every number of a raw result, the residuals included.
inline std::vector<double> raw_numbers(const RawResult& raw) {
    std::vector<double> out(raw.transform.rotation.begin(), raw.transform.rotation.end());
    out.insert(out.end(), raw.transform.translation.begin(), raw.transform.translation.end());
    out.insert(out.end(), {raw.transform.scale, raw.energy, static_cast<double>(raw.iterations),
                           raw.nu.value_or(-1.0), raw.converged ? 1.0 : 0.0});
    out.insert(out.end(), raw.residuals.begin(), raw.residuals.end());
    return out;
}

}  // namespace tarnu::testing
