#include "number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/internal_fault.hpp"

namespace tarnu::py {

namespace {

// NaN carries no sign in either form.
bool special(double value, std::string& out) {
    if (std::isnan(value)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out = value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// std::to_chars with a precision gives the digits of printf in the "C"
// locale (the exact binary value correctly rounded, ties to even) whatever
// the process locale is; printf itself would write the locale's decimal
// point.
char* format(char* first, char* last, double value, std::chars_format form) {
    const std::to_chars_result result = std::to_chars(first, last, value, form, 4);
    if (result.ec != std::errc{}) internal_fault("number does not fit its buffer");
    return result.ptr;
}

}  // namespace

// Only the exponent is rewritten: "e-03" becomes "e-3", "e+02" "e2".
std::string scientific4(double value) {
    std::string out;
    if (special(value, out)) return out;
    char buffer[32];
    const char* end = format(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* e = std::find(static_cast<const char*>(buffer), end, 'e');
    out.assign(static_cast<const char*>(buffer), e);
    out += 'e';
    const char* digits = e + 1;
    if (digits < end && (*digits == '-' || *digits == '+')) {
        if (*digits == '-') out += '-';
        ++digits;
    }
    while (end - digits > 1 && *digits == '0') ++digits;
    out.append(digits, end);
    return out;
}

std::string fixed4(double value) {
    std::string out;
    if (special(value, out)) return out;
    char buffer[400];  // the largest double has 309 digits before the point
    const char* end = format(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(static_cast<const char*>(buffer), end);
}

std::string registration_repr(const tarnu::Registration& r) {
    std::string text = "Registration(iterations=" + std::to_string(r.iterations) +
                       ", converged=" + (r.converged ? "True" : "False") +
                       ", rmse=" + scientific4(r.rmse) + ", inlier_rmse=" + scientific4(r.inlier_rmse) +
                       ", inlier_ratio=" + fixed4(r.inlier_ratio) + ", energy=" + scientific4(r.energy);
    // Exact comparison: a scale that differs from 1 only far behind the point
    // still shows (as 1.0000); NaN shows too.
    if (!(r.scale == 1.0)) text += ", scale=" + fixed4(r.scale);
    text += ")";
    return text;
}

}  // namespace tarnu::py
