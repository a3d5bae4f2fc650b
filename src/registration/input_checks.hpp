// Checks of a registration call's configuration and inputs.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_error.hpp"

namespace tarnu {

// On success: the unit target normals for a point-to-plane method, none for
// a point-to-point method.
std::expected<std::optional<std::vector<Point3>>, RegistrationError> validate_registration(
    std::span<const Point3> source, std::span<const Point3> target,
    std::optional<std::span<const Point3>> target_normals, const RegistrationConfig& config);

}  // namespace tarnu
