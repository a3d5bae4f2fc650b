/*
 * Tests a similarity's numbers for finiteness and turns a method name into its Method.
 */
#include "types.hpp"

#include <cmath>

namespace tarnu {

bool transform_is_finite(const Similarity& t) {
    for (double v : t.rotation) {
        if (!std::isfinite(v)) return false;
    }
    for (double v : t.translation) {
        if (!std::isfinite(v)) return false;
    }
    return std::isfinite(t.scale);
}

std::optional<Method> parse_method(std::string_view name) {
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        // METHOD_NAMES lists the names in enumerator order, so the index i is the Method's value.
        if (name == METHOD_NAMES[i]) return static_cast<Method>(i);
    }
    return std::nullopt;
}

}  // namespace tarnu
