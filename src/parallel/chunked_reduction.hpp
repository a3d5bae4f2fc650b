// The deterministic reduction: sums over fixed chunks of REDUCTION_CHUNK
// points, one partial per chunk formed on the worker pool, the partials
// added in chunk order on the calling thread, so that a result does not
// depend on the number of workers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

inline constexpr std::size_t REDUCTION_CHUNK = 16384;

// A contiguous range of point indices, the unit of the chunked sums.
struct ChunkRange {
    std::size_t start = 0;
    std::size_t end = 0;  // exclusive
    friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// ceil(n / REDUCTION_CHUNK) chunks in index order.
std::vector<ChunkRange> chunk_ranges(std::size_t n);

// Parallel map over chunks: result j is f(chunks[j]); the results come back
// in chunk order, exactly one per chunk.
template <class R, class F>
std::vector<R> parallel_map_chunks(std::span<const ChunkRange> chunks, F&& f) {
    std::vector<R> results(chunks.size());
    std::atomic<std::size_t> produced{0};
    run_parallel(chunks.size(), 1, [&](std::size_t begin, std::size_t end) {
        std::size_t count = 0;
        for (std::size_t j = begin; j < end; ++j) {
            results[j] = f(chunks[j]);
            ++count;
        }
        produced.fetch_add(count, std::memory_order_relaxed);
    });
    const std::size_t total = produced.load(std::memory_order_relaxed);
    if (total != chunks.size()) {
        internal_fault("parallel collection produced " + std::to_string(total) +
                       " results for " + std::to_string(chunks.size()) + " chunks");
    }
    return results;
}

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
