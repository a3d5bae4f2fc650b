/*
 * Finds a name's Method by linear search of METHOD_NAMES.
 */
#include "records/method.hpp"

namespace tarnu {

std::optional<Method> parse_method(std::string_view name) {
    for (std::size_t i = 0; i < METHOD_NAMES.size(); ++i) {
        // Position i is the method value, as the table's static_assert requires.
        if (name == METHOD_NAMES[i]) return static_cast<Method>(i);
    }
    return std::nullopt;
}

}  // namespace tarnu
