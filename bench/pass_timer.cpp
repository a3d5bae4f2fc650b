// Times every pool pass a calling thread starts, for bench_steps_timed only.
//
// The executable is linked with --wrap on tarnu::run_parallel, so every
// call of it from the library's objects comes here first: the wrapper times
// the whole pass on the calling thread (hand-off, pieces, waiting for the
// last worker) and each piece as it runs on a worker, and files both under
// the address the pass was started from. The library itself is not changed.
// Timing the pieces costs two clock reads and one atomic add per piece.
#include "pass_timer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "parallel/worker_pool.hpp"

extern "C" void real_run_parallel(std::size_t n, std::size_t grain, tarnu::PieceFn piece) __asm__(
    "__real__ZN5tarnu12run_parallelEmmNS_7PieceFnE");
extern "C" void wrap_run_parallel(std::size_t n, std::size_t grain, tarnu::PieceFn piece) __asm__(
    "__wrap__ZN5tarnu12run_parallelEmmNS_7PieceFnE");
extern "C" char __executable_start;

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool g_enabled = false;
std::thread::id g_main;
std::map<std::uintptr_t, PassSite> g_sites;  // touched by the main thread only

}  // namespace

extern "C" void wrap_run_parallel(std::size_t n, std::size_t grain, tarnu::PieceFn piece) {
    if (!g_enabled || std::this_thread::get_id() != g_main) {
        real_run_parallel(n, grain, piece);
        return;
    }
    const auto site = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)) -
                      reinterpret_cast<std::uintptr_t>(&__executable_start);
    std::atomic<std::int64_t> work{0};
    // Each thread's first piece start and last piece end, by a slot it
    // claims at its first piece of the pass.
    constexpr int SLOTS = 64;
    std::atomic<int> slots_used{0};
    std::int64_t first[SLOTS];
    std::int64_t last[SLOTS];
    // Passes are told apart by a serial number: the counters of one live at
    // the same stack address as those of the pass before.
    static std::atomic<std::uint64_t> serial{0};
    const std::uint64_t this_pass = serial.fetch_add(1, std::memory_order_relaxed) + 1;
    auto timed = [&](std::size_t begin, std::size_t end) {
        thread_local std::uint64_t pass_of = 0;
        thread_local int slot = -1;
        const std::int64_t t0 = now_ns();
        if (pass_of != this_pass) {
            pass_of = this_pass;
            slot = slots_used.fetch_add(1, std::memory_order_relaxed);
            if (slot < SLOTS) first[slot] = t0;
        }
        piece(begin, end);
        const std::int64_t t1 = now_ns();
        if (slot < SLOTS) last[slot] = t1;
        work.fetch_add(t1 - t0, std::memory_order_relaxed);
    };
    const std::size_t g = grain == 0 ? 1 : grain;
    const std::size_t pieces = n / g + (n % g != 0 ? 1 : 0);
    const std::int64_t t0 = now_ns();
    real_run_parallel(n, grain, tarnu::PieceFn(timed));
    const std::int64_t t_end = now_ns();
    const std::int64_t wall = t_end - t0;
    PassSite& s = g_sites[site];
    const int used = std::min(slots_used.load(), SLOTS);
    if (used > 0) {
        // The threads' first starts and last ends, each in rank order.
        std::sort(first, first + used);
        std::sort(last, last + used);
        std::int64_t join = 0;
        for (int k = 0; k < used; ++k) join += first[k] - t0;
        s.join_ns += join / used;
        for (int k = 0; k < std::min(used, 8); ++k) {
            s.join_rank_ns[k] += first[k] - t0;
            s.end_rank_ns[k] += last[k] - last[0];
            s.rank_passes[k] += 1;
        }
        s.spread_ns += last[used - 1] - last[0];
        s.return_ns += t_end - last[used - 1];
    }
    s.passes += 1;
    s.pieces += pieces;
    s.seats += std::min(pieces, tarnu::worker_count());
    s.wall_ns += wall;
    s.work_ns += work.load(std::memory_order_relaxed);
}

void pass_timer_start() {
    g_main = std::this_thread::get_id();
    g_sites.clear();
    g_enabled = true;
}

std::map<std::uintptr_t, PassSite> pass_timer_stop() {
    g_enabled = false;
    return g_sites;
}
