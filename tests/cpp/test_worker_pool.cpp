#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "forked_run.hpp"
#include "parallel/chunked_reduction.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

using namespace tarnu;
using tarnu::testing::run_forked;

namespace {

// A child whose pass hangs dies instead of stalling the test.
constexpr unsigned CHILD_DEADLINE_SECONDS = 60;

// The processors this process may run on.
std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_ONLN));
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Counts how often each index of a parallel_for over n is visited. For a
// caller alone on the pool it also checks who ran the pieces: with one
// worker never the calling thread (it never finds its worker busy); with
// several, no more threads than the pool has workers, the caller among them
// for a pass of one piece.
std::vector<int> visit_counts(std::size_t n, bool caller_alone = true) {
    std::vector<std::atomic<int>> seen(n);
    std::mutex m;
    std::set<std::thread::id> runners;
    parallel_for(n, 1, [&](std::size_t i) {
        seen[i].fetch_add(1, std::memory_order_relaxed);
        std::lock_guard guard(m);
        runners.insert(std::this_thread::get_id());
    });
    if (caller_alone) {
        const bool on_caller = runners.count(std::this_thread::get_id()) != 0;
        if (worker_count() == 1) {
            EXPECT_FALSE(on_caller) << "a piece ran on the calling thread, n = " << n;
        } else {
            EXPECT_LE(runners.size(), worker_count()) << "n = " << n;
            if (n == 1) {
                EXPECT_TRUE(on_caller) << "a pass of one piece left its caller";
            }
        }
    }
    std::vector<int> counts(n);
    for (std::size_t i = 0; i < n; ++i) counts[i] = seen[i].load();
    return counts;
}

bool all_once(const std::vector<int>& counts) {
    return std::all_of(counts.begin(), counts.end(), [](int c) { return c == 1; });
}

// Both ways of waiting, and each at one and three workers: the queue must
// behave the same whatever the timing of the waits.
constexpr WaitPolicyKind WAIT_KINDS[] = {WaitPolicyKind::Timed, WaitPolicyKind::Plain};
const std::pair<WaitPolicyKind, const char*> WAIT_KINDS_AND_SIZES[] = {
    {WaitPolicyKind::Timed, "1"}, {WaitPolicyKind::Timed, "3"},
    {WaitPolicyKind::Plain, "1"}, {WaitPolicyKind::Plain, "3"}};

const char* wait_name(WaitPolicyKind kind) { return kind == WaitPolicyKind::Plain ? "plain" : "timed"; }

}  // namespace

TEST(WorkerPool, EveryIndexIsVisitedExactlyOnceOnTheWorkers) {
    const std::size_t workers = worker_count();
    ASSERT_GE(workers, 1u);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2},
                          std::max<std::size_t>(workers - 1, 1), workers, workers + 1,
                          std::size_t{4097}, std::size_t{1} << 20}) {
        const std::vector<int> counts = visit_counts(n);
        EXPECT_EQ(counts.size(), n);
        EXPECT_TRUE(all_once(counts)) << "n = " << n;
    }
    // A large loop is cut into enough pieces to keep every worker busy.
    const std::size_t n = std::size_t{1} << 20;
    EXPECT_GE((n + loop_grain(n, 1) - 1) / loop_grain(n, 1), workers);
}

TEST(WorkerPool, RunParallelCoversTheRangeWithPiecesOfAtMostTheGrain) {
    for (auto [n, grain] : {std::pair<std::size_t, std::size_t>{10, 3}, {10, 10}, {10, 100},
                            {7, 0}, {100000, 1}}) {
        std::mutex m;
        std::vector<std::pair<std::size_t, std::size_t>> pieces;
        run_parallel(n, grain, [&](std::size_t b, std::size_t e) {
            std::lock_guard g(m);
            pieces.emplace_back(b, e);
        });
        std::sort(pieces.begin(), pieces.end());
        std::size_t expect_begin = 0;
        for (auto [b, e] : pieces) {
            EXPECT_EQ(b, expect_begin) << "n = " << n << " grain = " << grain;
            EXPECT_GT(e, b);
            EXPECT_LE(e - b, std::max<std::size_t>(grain, 1));
            expect_begin = e;
        }
        EXPECT_EQ(expect_begin, n) << "grain = " << grain;
    }
}

TEST(WorkerPool, ShrinkingBoundsCoverTheRangeWithPiecesThatNeverGrow) {
    const std::size_t workers = worker_count();
    for (auto [n, least] : {std::pair<std::size_t, std::size_t>{0, 32}, {1, 32}, {31, 32}, {33, 32},
                            {20000, 32}, {20000, 0}, {3000000, 32}}) {
        const std::vector<std::size_t> b = shrinking_bounds(n, least);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.front(), 0u);
        EXPECT_EQ(b.back(), n) << "n = " << n;
        for (std::size_t k = 0; k + 1 < b.size(); ++k) {
            const std::size_t size = b[k + 1] - b[k];
            const std::size_t left = n - b[k];
            ASSERT_GT(size, 0u) << "n = " << n << " piece " << k;
            EXPECT_LE(size, 4096u);
            // At least the least piece, unless that is all there is left;
            // about a 1/(4·workers) share of what is left, rounded up.
            EXPECT_GE(size, std::min(std::max<std::size_t>(least, 1), left));
            if (size > std::max<std::size_t>(least, 1) && size < 4096) {
                EXPECT_EQ(size, (left + 4 * workers - 1) / (4 * workers)) << "n = " << n << " piece " << k;
            }
            if (k + 2 < b.size()) EXPECT_GE(size, b[k + 2] - b[k + 1]) << "n = " << n << " piece " << k;
        }
    }
    // A loop of many indices is cut into many more pieces than workers.
    EXPECT_GE(shrinking_bounds(20000, 32).size() - 1, 4 * workers);
}

TEST(WorkerPool, EveryPieceStartsFromAFreshScratch) {
    struct Scratch {
        std::size_t id;
        std::size_t last;
        bool used;
    };
    for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{300000}}) {
        std::atomic<std::size_t> made{0};
        std::vector<std::size_t> owner(n, ~std::size_t{0});
        std::atomic<int> broken{0};
        parallel_for_with_scratch(
            n, 1, [&] { return Scratch{made.fetch_add(1), 0, false}; },
            [&](Scratch& s, std::size_t i) {
                // Within one scratch the indices run on without a gap.
                if (s.used && i != s.last + 1) broken.fetch_add(1);
                s.used = true;
                s.last = i;
                owner[i] = s.id;
            });
        EXPECT_EQ(broken.load(), 0);
        // One scratch per piece: each owns a run of at most one grain, and
        // every scratch made was used.
        std::map<std::size_t, std::size_t> sizes;
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NE(owner[i], ~std::size_t{0});
            ++sizes[owner[i]];
        }
        const std::size_t grain = loop_grain(n, 1);
        EXPECT_EQ(sizes.size(), made.load());
        EXPECT_EQ(made.load(), (n + grain - 1) / grain) << "n = " << n;
        for (auto [id, size] : sizes) EXPECT_LE(size, grain);
    }
}

TEST(WorkerPool, ChunkMapReturnsOneResultPerChunkInChunkOrder) {
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, REDUCTION_CHUNK, REDUCTION_CHUNK + 1,
                          37 * REDUCTION_CHUNK + 5}) {
        const std::vector<ChunkRange> chunks = chunk_ranges(n);
        std::atomic<int> calls{0};
        const std::vector<ChunkRange> echoed = parallel_map_chunks<ChunkRange>(
            std::span<const ChunkRange>(chunks), [&](const ChunkRange& c) {
                calls.fetch_add(1);
                return c;
            });
        EXPECT_EQ(echoed, chunks) << "n = " << n;
        EXPECT_EQ(static_cast<std::size_t>(calls.load()), chunks.size());
    }
}

// The chunking is part of every reduced result, so its size is pinned here as
// a number, not through the constant.
TEST(ChunkedSum, ChunksHold16384PointsInIndexOrder) {
    EXPECT_EQ(REDUCTION_CHUNK, 16384u);
    EXPECT_EQ(chunk_ranges(40000),
              (std::vector<ChunkRange>{{0, 16384}, {16384, 32768}, {32768, 40000}}));
    EXPECT_EQ(chunk_ranges(16384), (std::vector<ChunkRange>{{0, 16384}}));
    EXPECT_TRUE(chunk_ranges(0).empty());
}

// Values spread over many binades, so that every regrouping of the additions
// changes the last bits: the sum must be the one of 16384-point partials,
// each summed in index order, added in chunk order after the start value,
// whatever the number of workers.
TEST(ChunkedSum, AddsThe16384PointPartialsInChunkOrder) {
    const std::size_t n = 6 * 16384 + 777;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 40);
    std::vector<double> v(n);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));

    const auto partials = [&](std::size_t chunk) {
        std::vector<double> out;
        for (std::size_t b = 0; b < n; b += chunk) {
            double s = 0.0;
            for (std::size_t i = b; i < std::min(n, b + chunk); ++i) s = s + v[i];
            out.push_back(s);
        }
        return out;
    };
    const auto add = [](double start, const std::vector<double>& parts) {
        for (double p : parts) start = start + p;
        return start;
    };
    const double start = -0.0;
    std::vector<double> reversed = partials(16384);
    std::reverse(reversed.begin(), reversed.end());
    const std::vector<double> expected{add(start, partials(16384))};
    // The data tells these other groupings apart from the specified one.
    ASSERT_NE(add(start, partials(8192)), expected[0]);
    ASSERT_NE(add(start, partials(32768)), expected[0]);
    ASSERT_NE(add(start, reversed), expected[0]);
    ASSERT_NE(add(start, partials(n)), expected[0]);

    for (const char* threads : {"1", "8"}) {
        const std::vector<double> out = run_forked(threads, [&] {
            alarm(CHILD_DEADLINE_SECONDS);
            const std::array<double, 2> s = chunked_sum<2>(n, start, [&](const ChunkRange& c) {
                std::array<double, 2> p{0.0, 0.0};  // the sum and the count of the chunk
                for (std::size_t i = c.start; i < c.end; ++i) {
                    p[0] = p[0] + v[i];
                    p[1] = p[1] + 1.0;
                }
                return p;
            });
            return std::vector<double>(s.begin(), s.end());
        });
        ASSERT_EQ(out.size(), 2u) << threads;
        EXPECT_TRUE(tarnu::testing::bit_identical({out[0]}, expected)) << threads << " workers";
        EXPECT_EQ(out[1], static_cast<double>(n)) << threads << " workers";
    }
}

namespace {

// Caller threads that each run passes of many sizes at once; returns the
// number of wrong results.
int run_many_callers() {
    constexpr int callers = 12;
    constexpr int passes = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < passes; ++k) {
                const std::size_t n = static_cast<std::size_t>(1 + (t * 7919 + k * 104729) % 50000);
                if (!all_once(visit_counts(n, false))) failures.fetch_add(1);
                std::vector<ChunkRange> chunks = chunk_ranges(n * 8);
                std::vector<std::size_t> ends = parallel_map_chunks<std::size_t>(
                    std::span<const ChunkRange>(chunks), [](const ChunkRange& c) { return c.end; });
                for (std::size_t j = 0; j < chunks.size(); ++j) {
                    if (ends[j] != chunks[j].end) failures.fetch_add(1);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    return failures.load();
}

}  // namespace

// The pool's own size, and pools of one worker (whose timed waits follow
// what each caller remembers of its passes: the same kinds of pass recur,
// short and long ones) and three, with either way of waiting.
TEST(WorkerPool, ManyCallerThreadsShareThePool) {
    EXPECT_EQ(run_many_callers(), 0);
    for (const WaitPolicyKind kind : WAIT_KINDS) {
        for (const char* threads : {"1", "3"}) {
            const std::vector<double> out = run_forked(threads, [kind] {
                alarm(CHILD_DEADLINE_SECONDS);
                select_wait_policy(kind);
                return std::vector<double>{static_cast<double>(run_many_callers()),
                                           static_cast<double>(worker_count())};
            });
            EXPECT_EQ(out, (std::vector<double>{0.0, threads[0] == '1' ? 1.0 : 3.0}))
                << wait_name(kind) << " waits, " << threads << " workers";
        }
    }
}

TEST(WorkerPool, NestedPassesFromInsideAWorkerComplete) {
    constexpr std::size_t outer = 64;
    constexpr std::size_t inner = 5000;
    std::vector<std::atomic<int>> seen(outer * inner);
    std::atomic<std::size_t> chunk_total{0};
    parallel_for(outer, 1, [&](std::size_t i) {
        parallel_for(inner, 1, [&](std::size_t j) { seen[i * inner + j].fetch_add(1); });
        const std::vector<ChunkRange> chunks = chunk_ranges(3 * REDUCTION_CHUNK);
        const auto sizes = parallel_map_chunks<std::size_t>(
            std::span<const ChunkRange>(chunks),
            [](const ChunkRange& c) { return c.end - c.start; });
        chunk_total.fetch_add(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}));
    });
    for (std::size_t k = 0; k < seen.size(); ++k) ASSERT_EQ(seen[k].load(), 1) << k;
    EXPECT_EQ(chunk_total.load(), outer * 3 * REDUCTION_CHUNK);
}

TEST(WorkerPool, AnExceptionInAPieceReachesTheCallerAndThePoolGoesOn) {
    for (int round = 0; round < 3; ++round) {
        EXPECT_THROW(parallel_for(100000, 1,
                                  [&](std::size_t i) {
                                      if (i == 777) internal_fault("piece failed");
                                  }),
                     InternalFault);
        const std::vector<ChunkRange> chunks = chunk_ranges(4 * REDUCTION_CHUNK);
        EXPECT_THROW(parallel_map_chunks<int>(std::span<const ChunkRange>(chunks),
                                              [](const ChunkRange& c) -> int {
                                                  if (c.start != 0) throw std::runtime_error("x");
                                                  return 1;
                                              }),
                     std::runtime_error);
        EXPECT_TRUE(all_once(visit_counts(50000)));
    }
    // The message of the fault survives the trip to the caller.
    try {
        parallel_for(10, 1, [](std::size_t) { internal_fault("the message"); });
        ADD_FAILURE() << "no exception";
    } catch (const InternalFault& e) {
        EXPECT_STREQ(e.what(), "the message");
    }
}

TEST(WorkerPool, AFailedPieceEndsThePass) {
    // With one worker the pieces run one after another, so none may run
    // after the one that threw.
    const std::vector<double> out = run_forked("1", [] {
        alarm(CHILD_DEADLINE_SECONDS);
        std::atomic<std::size_t> visited{0};
        bool threw = false;
        try {
            run_parallel(1000, 10, [&](std::size_t b, std::size_t e) {
                visited.fetch_add(e - b);
                if (b == 20) throw std::runtime_error("stop");
            });
        } catch (const std::runtime_error&) {
            threw = true;
        }
        return std::vector<double>{threw ? 1.0 : 0.0, static_cast<double>(visited.load())};
    });
    EXPECT_EQ(out, (std::vector<double>{1.0, 30.0}));
}

namespace {

// Passes of other callers that hold the pool: each of their pieces reports
// that it started and then waits until it is let go (or, should the test be
// broken, until a deadline, after which no piece waits any more). A caller
// of a several-worker pool takes part in its pass beside one worker fewer
// than the pool has, so two callers share the pieces: together they have
// seats for every worker.
class HeldPass {
public:
    explicit HeldPass(std::size_t pieces, std::chrono::milliseconds piece_time = std::chrono::milliseconds{0})
        : piece_time_(piece_time) {
        for (std::size_t c = 0; c < CALLERS; ++c) {
            const std::size_t share = pieces / CALLERS + (c < pieces % CALLERS ? 1 : 0);
            callers_.emplace_back([this, share] {
                {
                    std::lock_guard guard(mutex_);
                    caller_ids_.insert(std::this_thread::get_id());
                }
                run_parallel(share, 1, [this](std::size_t, std::size_t) { piece(); });
                std::lock_guard guard(mutex_);
                ++callers_done_;
            });
        }
    }
    ~HeldPass() {
        release();
        for (std::thread& t : callers_) t.join();
    }
    // Waits until pieces have started on `count` workers (when it is the
    // pool's size: every worker is in these passes); false at the deadline.
    bool wait_started(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, DEADLINE, [&] { return workers_in() >= count; });
    }
    void release() {
        std::lock_guard guard(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::size_t started() {
        std::lock_guard guard(mutex_);
        return started_;
    }
    // The threads that started a piece.
    std::size_t runners() {
        std::lock_guard guard(mutex_);
        return runners_.size();
    }
    bool gave_up() {
        std::lock_guard guard(mutex_);
        return gave_up_;
    }
    bool done() {
        std::lock_guard guard(mutex_);
        return callers_done_ == CALLERS;
    }

    static constexpr std::chrono::seconds DEADLINE{10};

private:
    static constexpr std::size_t CALLERS = 2;

    void piece() {
        std::unique_lock lock(mutex_);
        ++started_;
        runners_.insert(std::this_thread::get_id());
        changed_.notify_all();
        if (piece_time_.count() > 0) {
            // A piece of fixed length: the passes run on by themselves
            // until they are released, then their pieces end at once.
            if (released_) return;
            lock.unlock();
            std::this_thread::sleep_for(piece_time_);
            return;
        }
        if (!changed_.wait_for(lock, DEADLINE, [this] { return released_ || gave_up_; })) {
            gave_up_ = true;
            changed_.notify_all();
        }
    }

    // Under mutex_.
    std::size_t workers_in() const {
        std::size_t n = 0;
        for (const std::thread::id& id : runners_) n += caller_ids_.count(id) == 0 ? 1 : 0;
        return n;
    }

    const std::chrono::milliseconds piece_time_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t started_ = 0;
    std::set<std::thread::id> runners_;
    std::set<std::thread::id> caller_ids_;
    bool released_ = false;
    bool gave_up_ = false;
    std::size_t callers_done_ = 0;
    std::vector<std::thread> callers_;
};

// How many workers the held passes of two callers are sure to hold on a
// pool of `workers`: on one worker, that one (its callers leave the pieces to
// it); on several, the pool wakes a sleeping worker only for a processor
// that no seated worker and no working caller takes, and both held callers
// work, so only the workers that fit beside them.
std::size_t holdable_workers(std::size_t workers) {
    if (workers == 1) return 1;
    const std::size_t processors = usable_processors();
    return std::min(workers, processors > 2 ? processors - 2 : 0);
}

}  // namespace

// Every worker the held passes hold sits in a piece of another caller's pass
// that does not end until this caller's passes have returned: they run on
// this thread, a piece that throws included.
TEST(WorkerPool, ACallOnAFullPoolGoesOnOnItsOwnThread) {
    for (const auto& [kind, threads] : WAIT_KINDS_AND_SIZES) {
        const std::vector<double> out = run_forked(threads, [kind] {
            alarm(CHILD_DEADLINE_SECONDS);
            select_wait_policy(kind);
            const std::size_t workers = worker_count();
            HeldPass held(4 * workers);
            if (!held.wait_started(holdable_workers(workers))) return std::vector<double>{-1.0};
            std::vector<int> counts = visit_counts(1000, false);
            bool threw = false;
            try {
                run_parallel(100, 1, [](std::size_t b, std::size_t) {
                    if (b == 50) throw std::runtime_error("piece failed");
                });
            } catch (const std::runtime_error&) {
                threw = true;
            }
            // Still held: no thread of the held passes has started a
            // second piece.
            const bool held_throughout = !held.gave_up() && held.started() == held.runners();
            held.release();
            return std::vector<double>{all_once(counts) ? 1.0 : 0.0, threw ? 1.0 : 0.0,
                                       held_throughout ? 1.0 : 0.0};
        });
        EXPECT_EQ(out, (std::vector<double>{1.0, 1.0, 1.0}))
            << wait_name(kind) << " waits, " << threads << " workers";
    }
}

// A pass that comes while other callers' long passes hold the workers gets
// a worker once one finishes its current piece: its two pieces wait for each
// other, so they need this thread and a worker at once, and the long passes
// still have pieces left when it returns. (With too few processors for the
// long passes to be sure of a worker there is none to come.)
TEST(WorkerPool, APassBesideALongPassGetsAWorkerWithinAPiece) {
    for (const auto& [kind, threads] : WAIT_KINDS_AND_SIZES) {
        if (holdable_workers(static_cast<std::size_t>(std::atoi(threads))) == 0) continue;
        const std::vector<double> out = run_forked(threads, [kind] {
            alarm(CHILD_DEADLINE_SECONDS);
            select_wait_policy(kind);
            const std::size_t workers = worker_count();
            // Far more pieces than the short pass can take to return, even
            // on a loaded machine; released once it has.
            constexpr std::size_t LONG_PIECES = 20000;
            HeldPass held(LONG_PIECES, std::chrono::milliseconds{2});
            if (!held.wait_started(holdable_workers(workers))) return std::vector<double>{-1.0};
            std::mutex m;
            std::condition_variable met;
            int arrived = 0;
            bool timed_out = false;
            std::set<std::thread::id> runners;
            run_parallel(2, 1, [&](std::size_t, std::size_t) {
                std::unique_lock lock(m);
                ++arrived;
                runners.insert(std::this_thread::get_id());
                met.notify_all();
                if (!met.wait_for(lock, HeldPass::DEADLINE, [&] { return arrived == 2; })) timed_out = true;
            });
            const bool long_pass_running = !held.done() && held.started() < LONG_PIECES;
            held.release();
            return std::vector<double>{timed_out ? 0.0 : 1.0, static_cast<double>(runners.size()),
                                       long_pass_running ? 1.0 : 0.0};
        });
        EXPECT_EQ(out, (std::vector<double>{1.0, 2.0, 1.0}))
            << wait_name(kind) << " waits, " << threads << " workers";
    }
}

TEST(WorkerPool, WorkerCountFollowsTarnuNumThreads) {
    struct Case {
        const char* value;
        std::size_t expected;  // 0: the processors of the affinity mask
    };
    for (const Case& c : {Case{"1", 1}, Case{"3", 3}, Case{"0", 0}, Case{"abc", 0},
                          Case{"65536", 0}, Case{"", 0}, Case{"-2", 0}}) {
        const std::vector<double> out = run_forked(c.value, [] {
            alarm(CHILD_DEADLINE_SECONDS);
            std::vector<int> counts = visit_counts(10000);
            return std::vector<double>{static_cast<double>(worker_count()),
                                       all_once(counts) ? 1.0 : 0.0};
        });
        const std::size_t expected = c.expected != 0 ? c.expected : usable_processors();
        EXPECT_EQ(out, (std::vector<double>{static_cast<double>(expected), 1.0}))
            << "TARNU_NUM_THREADS=\"" << c.value << "\"";
    }
}

// A process limited to some processors (a container's CPU set, taskset)
// starts one worker per processor it may run on, not per processor online.
TEST(WorkerPool, DefaultSizeFollowsTheAffinityMask) {
    if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
    const std::vector<double> out = run_forked("", [] {
        alarm(CHILD_DEADLINE_SECONDS);
        cpu_set_t mine, two;
        CPU_ZERO(&two);
        if (sched_getaffinity(0, sizeof mine, &mine) != 0) return std::vector<double>{-1.0};
        int taken = 0;
        for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
            if (CPU_ISSET(c, &mine)) {
                CPU_SET(c, &two);
                ++taken;
            }
        }
        if (sched_setaffinity(0, sizeof two, &two) != 0) return std::vector<double>{-2.0};
        std::vector<int> counts = visit_counts(10000);
        return std::vector<double>{static_cast<double>(worker_count()), all_once(counts) ? 1.0 : 0.0};
    });
    EXPECT_EQ(out, (std::vector<double>{2.0, 1.0}));
}

// The pool belongs to the process: when its first pass comes from a thread
// pinned to one processor, it still gets one worker per processor of the
// process, and each worker may run on all of them. The process is either
// free to run anywhere or limited to two processors (as under taskset -c).
TEST(WorkerPool, APinnedFirstCallerDoesNotPinThePool) {
    if (usable_processors() < 2) GTEST_SKIP() << "needs two processors";
    for (const bool limited : {false, true}) {
        const std::vector<double> out = run_forked("", [limited] {
            alarm(CHILD_DEADLINE_SECONDS);
            cpu_set_t process;
            if (sched_getaffinity(0, sizeof process, &process) != 0) return std::vector<double>{-1.0};
            if (limited) {
                cpu_set_t two;
                CPU_ZERO(&two);
                for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 2; ++c) {
                    if (CPU_ISSET(c, &process)) {
                        CPU_SET(c, &two);
                        ++taken;
                    }
                }
                if (sched_setaffinity(0, sizeof two, &two) != 0) return std::vector<double>{-2.0};
                process = two;
            }
            std::vector<double> result{-3.0};
            std::thread first([&] {
                cpu_set_t one;
                CPU_ZERO(&one);
                for (int c = 0; c < CPU_SETSIZE; ++c) {
                    if (CPU_ISSET(c, &process)) {
                        CPU_SET(c, &one);
                        break;
                    }
                }
                if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
                // Pieces that sleep a little, so that every worker gets some
                // (those this thread runs itself keep its own mask).
                std::atomic<int> pinned_pieces{0};
                const std::thread::id self = std::this_thread::get_id();
                run_parallel(256, 1, [&](std::size_t, std::size_t) {
                    if (std::this_thread::get_id() == self) return;
                    cpu_set_t mine;
                    if (sched_getaffinity(0, sizeof mine, &mine) != 0 || !CPU_EQUAL(&mine, &process)) {
                        pinned_pieces.fetch_add(1);
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                });
                result = {static_cast<double>(worker_count()), static_cast<double>(pinned_pieces.load()),
                          static_cast<double>(CPU_COUNT(&process))};
            });
            first.join();
            return result;
        });
        ASSERT_EQ(out.size(), 3u) << "limited = " << limited << ": " << out[0];
        EXPECT_EQ(out[0], out[2]) << "workers against processors, limited = " << limited;
        EXPECT_EQ(out[1], 0.0) << "pieces on a worker with another mask, limited = " << limited;
        if (limited) {
            EXPECT_EQ(out[2], 2.0);
        }
    }
}

TEST(WorkerPool, ParseWorkerCountAcceptsOnlyPlainPositiveIntegersUpTo65535) {
    struct Case {
        const char* text;
        std::optional<std::size_t> expected;
    };
    for (const Case& c :
         {Case{"1", 1}, Case{"8", 8}, Case{"65535", 65535}, Case{"007", 7},
          Case{nullptr, std::nullopt}, Case{"", std::nullopt}, Case{"0", std::nullopt},
          Case{"000", std::nullopt}, Case{"-1", std::nullopt}, Case{"+4", std::nullopt},
          Case{"65536", std::nullopt}, Case{"4x", std::nullopt}, Case{" 4", std::nullopt},
          Case{"4 ", std::nullopt}, Case{"1e3", std::nullopt},
          Case{"99999999999999999999999999", std::nullopt},
          Case{"18446744073709551617", std::nullopt}}) {
        EXPECT_EQ(parse_worker_count(c.text), c.expected) << (c.text ? c.text : "(null)");
    }
}

TEST(WorkerPool, AForkedChildGetsAFreshPool) {
    // The parent's pool is running, and another thread keeps it busy while
    // the forks happen, so a child may inherit its mutex locked.
    ASSERT_TRUE(all_once(visit_counts(100000)));
    // Every worker past its start-up too (for the same reason): the pool
    // hands out work as soon as it is made, before all its workers have
    // started, so passes run first until every worker has run a piece of
    // one. Each comes once the workers that polled after the last one have
    // gone to sleep, so that it wakes workers for its seats (a pass whose
    // seats the pollers fill wakes none, and its caller takes a share, so
    // one worker may sit out a pass), and its pieces last long enough for
    // every woken worker to get one.
    {
        const std::size_t workers = worker_count();
        const std::thread::id self = std::this_thread::get_id();
        std::mutex m;
        std::set<std::thread::id> ran;
        const auto deadline = std::chrono::steady_clock::now() + HeldPass::DEADLINE;
        while (ran.size() < workers && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            run_parallel(16 * workers, 1, [&](std::size_t, std::size_t) {
                {
                    std::lock_guard guard(m);
                    if (std::this_thread::get_id() != self) ran.insert(std::this_thread::get_id());
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
        }
        ASSERT_EQ(ran.size(), workers);
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::thread busy([&] {
        while (!stop.load()) {
            parallel_for(20000, 1, [](std::size_t) {});
            running.store(true);
        }
    });
    // Fork only once the busy thread is past its start-up: a thread that is
    // still starting may hold the sanitizer runtime's allocator lock, which
    // that runtime does not reset in a forked child.
    while (!running.load()) std::this_thread::yield();
    for (int k = 0; k < 20; ++k) {
        std::vector<double> out;
        try {
            out = run_forked("3", [] {
                alarm(CHILD_DEADLINE_SECONDS);
                const bool ok = all_once(visit_counts(100000));
                return std::vector<double>{ok ? 1.0 : 0.0, static_cast<double>(worker_count())};
            });
        } catch (const std::exception& e) {
            ADD_FAILURE() << "fork " << k << ": " << e.what();
            break;
        }
        EXPECT_EQ(out, (std::vector<double>{1.0, 3.0})) << "fork " << k;
    }
    stop.store(true);
    busy.join();

    // A plain fork whose child runs a pass and exits with status 0.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(CHILD_DEADLINE_SECONDS);
        std::atomic<std::size_t> sum{0};
        parallel_for(1000, 1, [&](std::size_t i) { sum.fetch_add(i); });
        _exit(sum.load() == 999 * 1000 / 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's pool is unaffected.
    EXPECT_TRUE(all_once(visit_counts(100000)));
}
