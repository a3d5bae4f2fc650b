/*
 * Splits n indices into consecutive chunks of REDUCTION_CHUNK with a shorter last one: n = 20000
 * gives [0,16384) and [16384,20000), and n = 0 gives none.
 */
#include "parallel/chunked_reduction.hpp"

#include <algorithm>

namespace tarnu {

std::vector<ChunkRange> chunk_ranges(std::size_t n) {
    std::vector<ChunkRange> chunks;
    chunks.reserve((n + REDUCTION_CHUNK - 1) / REDUCTION_CHUNK);
    for (std::size_t start = 0; start < n; start += REDUCTION_CHUNK) {
        chunks.push_back({start, std::min(n, start + REDUCTION_CHUNK)});
    }
    return chunks;
}

}  // namespace tarnu
