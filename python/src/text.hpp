// Building message texts piece by piece.
#pragma once

#include <string>
#include <string_view>

namespace tarnu::py {

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
    std::string out;
    out.reserve((std::string_view(pieces).size() + ... + 0));
    (out.append(std::string_view(pieces)), ...);
    return out;
}

}  // namespace tarnu::py
