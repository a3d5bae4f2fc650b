// A broken internal invariant. The core never reports it as a value; the
// Python binding turns it into its panic exception.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnu {

class InternalFault : public std::logic_error {
public:
    explicit InternalFault(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] inline void internal_fault(const std::string& what) { throw InternalFault(what); }

// Index check used on the per-point sequences.
inline void check_index(std::size_t index, std::size_t length) {
    if (index >= length) {
        internal_fault("index out of bounds: the len is " + std::to_string(length) +
                       " but the index is " + std::to_string(index));
    }
}

}  // namespace tarnu
