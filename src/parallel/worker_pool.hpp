// The process-wide data-parallel worker pool.
//
// The pool is created on the first parallel pass. It has one worker per
// processor the process may run on (the affinity mask of the process, not of
// the thread that happens to make the first pass) unless TARNU_NUM_THREADS
// holds a positive integer of at most 65535; each worker may run on every
// one of those processors. The calling thread queues its pass and blocks
// until every piece has run; with several workers it runs pieces of the pass
// itself meanwhile, beside at most one worker fewer than the pool has, so
// that a pass runs on as many threads as there are workers (a pass of one
// piece runs on the caller alone). With one worker the caller leaves the
// pieces to it. Passes of several callers share the workers: a pass that
// comes while others hold every worker gets one as soon as any of them
// finishes its current piece, and its caller runs pieces of its own pass
// meanwhile. A pass started from inside a worker runs inline on
// that worker, so nested passes cannot deadlock. An exception thrown by a
// piece ends the pass and is rethrown on the calling thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "base/internal_fault.hpp"

namespace tarnu {

// The process could not start a single worker thread (a resource limit, say)
// or make the key of the caller records: a failure of the environment, not
// an internal fault. Nothing of the pool is kept, so a later pass tries to
// start it again.
class WorkerStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A non-owning reference to a callable piece(begin, end). It must not outlive
// the callable it refers to; run_parallel only uses it while it runs.
class PieceFn {
public:
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, PieceFn> &&
                 std::invocable<std::remove_reference_t<F>&, std::size_t, std::size_t>)
    PieceFn(F&& f) noexcept  // NOLINT: implicit on purpose, lambdas pass straight in
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* object, std::size_t begin, std::size_t end) {
              (*static_cast<std::remove_reference_t<F>*>(object))(begin, end);
          }) {}

    void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

    // Tells loops apart: the same for every PieceFn made from one callable
    // type (one loop of the code), whatever object it refers to.
    const void* kind() const noexcept { return reinterpret_cast<const void*>(call_); }

private:
    void* object_;
    void (*call_)(void*, std::size_t, std::size_t);
};

// Runs piece(begin, end) over [0, n), handed out dynamically in pieces of at
// most `grain` indices. Blocks until every piece has run. Throws
// WorkerStartError when the pool cannot start, std::bad_alloc when the
// record of a thread's first pass cannot be allocated.
void run_parallel(std::size_t n, std::size_t grain, PieceFn piece);

// Number of workers of the pool (starts the pool if needed).
std::size_t worker_count();

// How the pool's threads wait: polling for short waits with timing learnt
// from earlier passes (what every caller gets), or always sleeping on a
// condition variable (for tests of the queue without the timing). Takes
// effect for a pool started afterwards, e.g. in a forked child.
enum class WaitPolicyKind : std::uint8_t { Timed, Plain };
void select_wait_policy(WaitPolicyKind kind);

// The smallest piece a loop hands out, by what one index costs: a piece must
// carry enough work to pay for being claimed and for the cache lines its
// results share with the next piece. A loop smaller than one piece runs as
// one piece on one worker.
inline constexpr std::size_t ELEMENTWISE_GRAIN = 4096;  // a few arithmetic operations per index
inline constexpr std::size_t QUERY_GRAIN = 32;          // one nearest-neighbour query per index
inline constexpr std::size_t NEIGHBOURHOOD_GRAIN = 8;   // a k-nearest query and its use per index

// Piece size for a loop over n independent indices: about 16 pieces per
// worker, but never fewer than min_grain indices.
std::size_t loop_grain(std::size_t n, std::size_t min_grain);

// Piece bounds for a loop over n indices whose costs vary a lot and in runs
// (piece k is [bounds[k], bounds[k+1])): each piece about a 1/(4·workers)
// share of the indices after it, at most 4096 and at least min_grain, so
// that the pieces a pass hands out last are short and its threads run out of
// work close together.
std::vector<std::size_t> shrinking_bounds(std::size_t n, std::size_t min_grain);

// The worker count that a TARNU_NUM_THREADS value asks for: plain decimal
// digits giving a value in [1, 65535]; anything else (or nullptr) asks for
// nothing.
std::optional<std::size_t> parse_worker_count(const char* text);

// Parallel loop over 0 … n−1; every piece starts from a fresh scratch value
// made by make_scratch() and calls body(scratch, i) for each of its indices.
template <class MakeScratch, class Body>
void parallel_for_with_scratch(std::size_t n, std::size_t min_grain, MakeScratch&& make_scratch,
                               Body&& body) {
    if (n == 0) return;
    run_parallel(n, loop_grain(n, min_grain), [&](std::size_t begin, std::size_t end) {
        auto scratch = make_scratch();
        for (std::size_t i = begin; i < end; ++i) body(scratch, i);
    });
}

// Parallel loop over 0 … n−1 with no scratch state.
template <class Body>
void parallel_for(std::size_t n, std::size_t min_grain, Body&& body) {
    if (n == 0) return;
    run_parallel(n, loop_grain(n, min_grain), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// Whether pred(i) holds for every i of 0 … n−1, tested on the pool; once an
// index fails, the pieces not yet begun are skipped.
template <class Pred>
bool parallel_all_of(std::size_t n, std::size_t min_grain, Pred&& pred) {
    std::atomic<bool> all{true};
    if (n == 0) return true;
    run_parallel(n, loop_grain(n, min_grain), [&](std::size_t begin, std::size_t end) {
        if (!all.load(std::memory_order_relaxed)) return;
        for (std::size_t i = begin; i < end; ++i) {
            if (!pred(i)) {
                all.store(false, std::memory_order_relaxed);
                return;
            }
        }
    });
    return all.load(std::memory_order_relaxed);
}

}  // namespace tarnu
