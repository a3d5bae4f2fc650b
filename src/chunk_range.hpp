// A contiguous range of point indices, the unit of the chunked sums.
#pragma once

#include <cstddef>
#include <vector>

namespace tarnu {

inline constexpr std::size_t REDUCTION_CHUNK = 16384;

struct ChunkRange {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// ceil(n / REDUCTION_CHUNK) chunks in index order.
std::vector<ChunkRange> chunk_ranges(std::size_t n);

}  // namespace tarnu
