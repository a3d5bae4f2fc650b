/*
 * Builds the user-facing text of a RegistrationError, reading only the fields its kind fills: the
 * two counts for a normal-count mismatch, the index for a zero-length normal, and the static text
 * for non-finite, out-of-range and invalid-configuration errors.
 */
#include "records/registration_error.hpp"

#include "records/method.hpp"

namespace tarnu {

std::string RegistrationError::message() const {
    switch (kind) {
        case Kind::SourceEmpty:
            return "the source point cloud is empty";
        case Kind::TargetEmpty:
            return "the target point cloud is empty";
        case Kind::NormalsRequired:
            return "point-to-plane registration requires target normals; pass them to "
                   "`register_with_normals` or estimate them with `estimate_normals`";
        case Kind::NormalCountMismatch:
            return "target has " + std::to_string(target_count) + " points but " +
                   std::to_string(normal_count) + " normals were supplied";
        case Kind::NonFinite:
            return std::string(text.view()) + " contained a non-finite value";
        case Kind::ZeroLengthNormal:
            return "target normal " + std::to_string(index) + " has zero length";
        case Kind::InvalidConfig:
            return "invalid configuration: " + std::string(text.view());
        // The supported methods are the rows of METHOD_TABLE whose scale flag is set, joined with
        // commas in table order, so the message follows the table.
        case Kind::EstimateScaleUnsupported: {
            std::string m = "`estimate_scale` is only implemented for ";
            bool first = true;
            for (const MethodRow& row : METHOD_TABLE) {
                if (!row.scale) continue;
                if (!first) m += ", ";
                m += row.name;
                first = false;
            }
            return m;
        }
        case Kind::OutOfRange:
            return std::string(text.view()) + " contained a coordinate outside the supported range [-1e307, 1e307]";
    }
    // Reached only when kind holds a value outside the enumerators, since every listed case
    // returns.
    return "unknown registration error";
}

}  // namespace tarnu
