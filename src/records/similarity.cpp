/*
 * Reports whether a similarity is finite, returning false at the first NaN or infinite rotation
 * entry, translation component or scale.
 */
#include "records/similarity.hpp"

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

}  // namespace tarnu
