// Placeholder: runs every pass on the calling thread. Replaced by the real pool.
#include "worker_pool.hpp"

#include <algorithm>

namespace tarnu {

std::size_t worker_count() { return 1; }

std::size_t loop_grain(std::size_t n) { return std::max<std::size_t>(1, std::min<std::size_t>(n, 1024)); }

void run_parallel(std::size_t n, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& piece) {
    if (grain == 0) grain = 1;
    for (std::size_t b = 0; b < n; b += grain) piece(b, std::min(n, b + grain));
}

}  // namespace tarnu
