// The core's error values and their messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnu {

struct RegistrationError {
    enum class Kind : std::uint8_t {
        SourceEmpty,
        TargetEmpty,
        NormalsRequired,
        NormalCountMismatch,
        NonFinite,
        ZeroLengthNormal,
        InvalidConfig,
        EstimateScaleUnsupported,
        OutOfRange,
    };

    Kind kind = Kind::SourceEmpty;
    std::uint64_t target_count = 0;  // NormalCountMismatch
    std::uint64_t normal_count = 0;  // NormalCountMismatch
    std::uint64_t index = 0;         // ZeroLengthNormal
    std::string_view text{};         // NonFinite, OutOfRange: the input; InvalidConfig: the message

    static RegistrationError source_empty() { return {Kind::SourceEmpty}; }
    static RegistrationError target_empty() { return {Kind::TargetEmpty}; }
    static RegistrationError normals_required() { return {Kind::NormalsRequired}; }
    static RegistrationError normal_count_mismatch(std::uint64_t targets, std::uint64_t normals) {
        return {Kind::NormalCountMismatch, targets, normals};
    }
    static RegistrationError non_finite(std::string_view input) {
        return {Kind::NonFinite, 0, 0, 0, input};
    }
    static RegistrationError zero_length_normal(std::uint64_t i) {
        return {Kind::ZeroLengthNormal, 0, 0, i};
    }
    static RegistrationError invalid_config(std::string_view message) {
        return {Kind::InvalidConfig, 0, 0, 0, message};
    }
    static RegistrationError estimate_scale_unsupported() {
        return {Kind::EstimateScaleUnsupported};
    }
    static RegistrationError out_of_range(std::string_view input) {
        return {Kind::OutOfRange, 0, 0, 0, input};
    }

    std::string message() const;

    friend bool operator==(const RegistrationError&, const RegistrationError&) = default;
};

}  // namespace tarnu
