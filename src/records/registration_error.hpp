// The core's error values and their messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tarnu {

// A text of the program itself: a string literal or another array of static
// storage. The constructor runs at compile time, so a text built at run time
// (which could be gone before the error is read) does not compile.
class StaticText {
public:
    constexpr StaticText() = default;
    consteval StaticText(const char* text) : text_(text) {}

    constexpr std::string_view view() const { return text_; }

    friend constexpr bool operator==(StaticText a, StaticText b) { return a.view() == b.view(); }

private:
    std::string_view text_;
};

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
    StaticText text{};               // NonFinite, OutOfRange: the input; InvalidConfig: the message

    static RegistrationError source_empty() { return {Kind::SourceEmpty}; }
    static RegistrationError target_empty() { return {Kind::TargetEmpty}; }
    static RegistrationError normals_required() { return {Kind::NormalsRequired}; }
    static RegistrationError normal_count_mismatch(std::uint64_t targets, std::uint64_t normals) {
        return {Kind::NormalCountMismatch, targets, normals};
    }
    static RegistrationError non_finite(StaticText input) {
        return {Kind::NonFinite, 0, 0, 0, input};
    }
    static RegistrationError zero_length_normal(std::uint64_t i) {
        return {Kind::ZeroLengthNormal, 0, 0, i};
    }
    static RegistrationError invalid_config(StaticText message) {
        return {Kind::InvalidConfig, 0, 0, 0, message};
    }
    static RegistrationError estimate_scale_unsupported() {
        return {Kind::EstimateScaleUnsupported};
    }
    static RegistrationError out_of_range(StaticText input) {
        return {Kind::OutOfRange, 0, 0, 0, input};
    }

    std::string message() const;

    friend bool operator==(const RegistrationError&, const RegistrationError&) = default;
};

// It owns no memory: copying an error never allocates and never fails.
static_assert(std::is_trivially_copyable_v<RegistrationError>);

}  // namespace tarnu
