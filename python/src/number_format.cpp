#include "number_format.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

}  // namespace

// printf rounds the exact binary value correctly (ties to even); only the
// exponent is rewritten.
std::string scientific4(double value) {
    std::string out;
    if (special(value, out)) return out;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4e", value);
    char* e = std::strchr(buffer, 'e');
    if (e == nullptr) return buffer;
    const long exponent = std::strtol(e + 1, nullptr, 10);
    out.assign(buffer, static_cast<std::size_t>(e - buffer));
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

std::string fixed4(double value) {
    std::string out;
    if (special(value, out)) return out;
    char buffer[400];  // the largest double has 309 digits before the point
    std::snprintf(buffer, sizeof buffer, "%.4f", value);
    return buffer;
}

}  // namespace tarnu::py
