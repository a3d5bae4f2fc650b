// Fixed-chunk parallel sums whose results do not depend on the worker count.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "chunk_range.hpp"
#include "worker_pool.hpp"

namespace tarnu {

// One partial of Width numbers per chunk, formed on the pool; the partials
// are added componentwise in chunk order on the calling thread, each
// component starting from `start` (+0.0 or −0.0 as the caller needs).
template <std::size_t Width, class Partial>
std::array<double, Width> chunked_sum(std::size_t n, double start, Partial&& partial) {
    const std::vector<ChunkRange> chunks = chunk_ranges(n);
    const std::vector<std::array<double, Width>> partials =
        parallel_map_chunks<std::array<double, Width>>(std::span<const ChunkRange>(chunks),
                                                       partial);
    std::array<double, Width> total;
    total.fill(start);
    for (const auto& p : partials) {
        for (std::size_t k = 0; k < Width; ++k) total[k] = total[k] + p[k];
    }
    return total;
}

}  // namespace tarnu
