// Entry points of the registration core.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_error.hpp"
#include "records/registration_result.hpp"

namespace tarnu {

// Checks the call, then runs the whole registration.
std::expected<Registration, RegistrationError> register_with_normals(
    std::span<const Point3> source, std::span<const Point3> target,
    std::optional<std::span<const Point3>> target_normals, const RegistrationConfig& config);

// As register_with_normals without normals; a point-to-plane method reports
// NormalsRequired before any other check. (`register` itself is a C++ keyword.)
std::expected<Registration, RegistrationError> register_clouds(
    std::span<const Point3> source, std::span<const Point3> target,
    const RegistrationConfig& config);

}  // namespace tarnu
