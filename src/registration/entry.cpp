/*
 * Turns a registration call into one typed run. The call's inputs are checked first. Both clouds
 * then move into one normalised frame, and a k-d tree is built over the target. The method's
 * residual and kernel then pick the driver and kernel types the run is built from. register_clouds
 * is the path without normals and rejects a point-to-plane method before any other check.
 */
#include "registration/entry.hpp"

#include "base/internal_fault.hpp"
#include "registration/kernel.hpp"

#include "registration/bulk_frame.hpp"
#include "registration/input_checks.hpp"
#include "registration/normalization.hpp"
#include "registration/point_to_plane.hpp"
#include "registration/point_to_point.hpp"
#include "registration/run.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

namespace {

// The one place where a method becomes the types of its run: the driver of
// its residual and its kernel. Neither switch has a default, so that a new
// residual or kernel is a compile error here until it is given its run.
template <template <class> class Driver>
Registration run_with_kernel(KernelKind kernel, const RunInputs& in) {
    switch (kernel) {
        case KernelKind::None:
            return run<Driver, NoKernel>(in);
        case KernelKind::Welsch:
            return run<Driver, WelschKernel>(in);
    }
    // Reached only when `kernel` matches no case, which the switch allows for a value outside the
    // enum's named ones.
    internal_fault("a kernel outside the method table");
}

Registration run_method(const RunInputs& in) {
    const MethodRow& row = method_row(in.config.method);
    switch (row.residual) {
        case Residual::PointToPoint:
            return run_with_kernel<PointToPointDriver>(row.kernel, in);
        case Residual::PointToPlane:
            return run_with_kernel<PointToPlaneDriver>(row.kernel, in);
    }
    internal_fault("a residual outside the method table");
}

}  // namespace

std::expected<Registration, RegistrationError> register_with_normals(
    std::span<const Point3> source, std::span<const Point3> target,
    std::optional<std::span<const Point3>> target_normals, const RegistrationConfig& config) {
    auto checked = validate_registration(source, target, target_normals, config);
    if (!checked) return std::unexpected(checked.error());
    const std::optional<std::vector<Point3>>& unit_normals = *checked;

    Normalization norm = compute_normalization(source, target, config.normalize);
    // bulk_normalization may replace the computed normalisation; whichever is kept is applied to
    // both clouds and to the start transform below, so all three share one frame.
    if (const auto bulk = bulk_normalization(source, target, norm, config.normalize)) norm = *bulk;
    // Both clouds share one scale but each takes its own offset.
    const std::vector<Point3> src = normalize_points(source, norm.source_offset, norm.scale);
    const std::vector<Point3> tgt = normalize_points(target, norm.target_offset, norm.scale);
    const Similarity start = initial_transform_normalized(norm, config);
    // Built over the normalised target, so tree distances are in the frame the drivers work in.
    const KdTree tree(tgt);

    // Empty when the method needs no normals: checked_normals then returns no vector, even if
    // normals were passed.
    const std::span<const Point3> normals =
        unit_normals ? std::span<const Point3>(*unit_normals) : std::span<const Point3>();
    return run_method(RunInputs{src, tgt, normals, tree, config, start, norm});
}

std::expected<Registration, RegistrationError> register_clouds(
    std::span<const Point3> source, std::span<const Point3> target,
    const RegistrationConfig& config) {
    // Tested here so that this error comes before the configuration and cloud checks in
    // validate_registration.
    if (needs_normals(config.method)) return std::unexpected(RegistrationError::normals_required());
    return register_with_normals(source, target, std::nullopt, config);
}

}  // namespace tarnu
