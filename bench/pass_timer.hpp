// Per-site timings of pool passes (pass_timer.cpp), for bench_steps_timed.
#pragma once

#include <cstdint>
#include <map>

struct PassSite {
    std::uint64_t passes = 0;
    std::uint64_t pieces = 0;
    std::uint64_t seats = 0;    // Σ min(pieces, workers) over the passes
    std::int64_t wall_ns = 0;   // on the calling thread, from hand-off to return
    std::int64_t work_ns = 0;   // Σ piece run times, over all workers
    // Where the rest of the wall goes, summed over the passes:
    std::int64_t join_ns = 0;   // mean over the threads that ran pieces of when each began its first
    std::int64_t spread_ns = 0; // the last thread's last piece end less the first thread's
    std::int64_t return_ns = 0; // the caller's return less the last piece end
    std::int64_t join_rank_ns[8] = {};  // the k-th thread to begin's first piece start, k < 8
    std::int64_t end_rank_ns[8] = {};   // the k-th thread to end's last piece end less the first's
    std::uint64_t rank_passes[8] = {};  // passes that had a k-th thread
};

// Starts filing the passes the calling thread starts.
void pass_timer_start();
// Stops and returns the passes by call site (an offset in the executable;
// `addr2line -f -C -i -e <exe> 0x...` names it).
std::map<std::uintptr_t, PassSite> pass_timer_stop();
