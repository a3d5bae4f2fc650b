#include "registration/entry.hpp"

#include "registration/bulk_frame.hpp"
#include "registration/input_checks.hpp"
#include "registration/normalization.hpp"
#include "registration/point_to_plane.hpp"
#include "registration/point_to_point.hpp"
#include "registration/result_statistics.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

std::expected<Registration, RegistrationError> register_with_normals(
    std::span<const Point3> source, std::span<const Point3> target,
    std::optional<std::span<const Point3>> target_normals, const RegistrationConfig& config) {
    auto checked = validate_registration(source, target, target_normals, config);
    if (!checked) return std::unexpected(checked.error());
    const std::optional<std::vector<Point3>>& unit_normals = *checked;

    Normalization norm = compute_normalization(source, target, config.normalize);
    if (const auto bulk = bulk_normalization(source, target, norm, config.normalize)) norm = *bulk;
    const std::vector<Point3> src = normalize_points(source, norm.source_offset, norm.scale);
    const std::vector<Point3> tgt = normalize_points(target, norm.target_offset, norm.scale);
    const Similarity start = initial_transform_normalized(norm, config);
    const KdTree tree(tgt);

    RawResult raw = unit_normals
                        ? run_point_to_plane(src, tgt, *unit_normals, tree, config, start)
                        : run_point_to_point(src, tgt, tree, config, start);
    return finish_registration(norm, std::move(raw), method_row(config.method).kernel);
}

std::expected<Registration, RegistrationError> register_clouds(
    std::span<const Point3> source, std::span<const Point3> target,
    const RegistrationConfig& config) {
    if (needs_normals(config.method)) return std::unexpected(RegistrationError::normals_required());
    return register_with_normals(source, target, std::nullopt, config);
}

}  // namespace tarnu
