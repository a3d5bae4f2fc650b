// The timed waits. With several workers the caller polls for the end of its
// pass and idle workers for the next pass for fixed spells. With one worker
// a poller would double the processors the call keeps busy, and such pools
// are what one-process-per-processor users run side by side, so there the
// waits are chosen by what the caller thread remembers of each kind of pass
// (the piece function and the loop size): how long the worker was busy with
// it last time and how long the caller then ran by itself. The caller polls
// only for a pass expected to end within a few tens of microseconds; for a
// longer one it sleeps and the worker wakes it when the pieces left should
// take about the caller's wake-up time. The worker polls only for a next
// pass expected as soon. Neither polls when the scheduler has put both on
// one processor (it does so for two threads that keep waking each other):
// polling would only take the processor from the thread waited for.
//
// What a caller thread remembers lives in a record allocated on its first
// pass (a failure is std::bad_alloc, for that call only) and found through a
// thread-specific key, which frees it when the thread ends: nothing here
// needs memory that the C library allocates behind a thread's back.
#include "parallel/wait_policy.hpp"

#include <pthread.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>

namespace tarnu::pool {

namespace {

// With several workers, an idle worker polls for the next pass for
// WORKER_SPIN and a caller for the end of its pass for CALLER_SPIN before
// they sleep: the passes are short and come in quick succession, and the
// pollers are few against the workers that do the work. With one worker,
// the caller polls only for a pass expected to end within
// LONE_CALLER_SPIN_LIMIT, and the worker only for a next pass expected
// within LONE_WORKER_SPIN_LIMIT; either polls for twice the expected wait
// plus SPIN_MARGIN, and for its whole limit when nothing is known yet.
// WORKER_SPIN outlasts the serial stretches of a registration between two
// wide passes (a fit's sums of a chunk or two on a single worker take some
// 100-200 µs; setting up the match sets of a 20k-point cloud before its
// first pass some 400 µs): a worker that slept through one is woken for the
// next wide pass, which costs its caller a system call (20-50 µs on a
// virtual machine) and the pass a thread that arrives 50-200 µs late.
constexpr Nanos WORKER_SPIN = std::chrono::microseconds{1000};
constexpr Nanos CALLER_SPIN = std::chrono::microseconds{300};
constexpr Nanos LONE_CALLER_SPIN_LIMIT = std::chrono::microseconds{40};
constexpr Nanos LONE_WORKER_SPIN_LIMIT = std::chrono::microseconds{25};
constexpr Nanos SPIN_MARGIN = std::chrono::microseconds{5};
// What a wake-up is taken to cost before one was measured.
constexpr Nanos INITIAL_WAKE_LATENCY = std::chrono::microseconds{30};

// How long to poll for a wait expected to last `expected` (UNKNOWN if not
// known), with polling allowed up to `limit`.
Nanos spin_budget(Nanos expected, Nanos limit) {
    if (expected < Nanos{0}) return limit;
    if (expected > limit) return Nanos{0};
    return std::min(limit, 2 * expected + SPIN_MARGIN);
}

// What a caller thread remembers of one kind of pass: how long the workers
// were busy with it and how long the caller ran by itself after it, the
// last time (UNKNOWN before).
struct PassHistory {
    const void* kind = nullptr;
    std::size_t n = 0;
    Nanos busy = UNKNOWN;
    Nanos serial_after = UNKNOWN;
};

// A few dozen kinds of pass recur in a call; a kind that collides with
// another in this small table is only forgotten, which costs polling
// accuracy, never a result.
constexpr std::size_t HISTORY_SLOTS = 32;

// The record of one caller thread.
struct CallerState {
    std::array<PassHistory, HISTORY_SLOTS> history;
    // How long this thread takes to run again once a worker wakes it (a
    // running average).
    Nanos wake_latency = INITIAL_WAKE_LATENCY;
    PassHistory* previous = nullptr;  // the caller's last pass
    Nanos previous_end{0};            // when it returned
};

// The key of the caller records: made with the first pool, kept across
// forks (a child's thread keeps its record). Constant-initialised.
pthread_key_t g_caller_key;
bool g_caller_key_made = false;  // guarded by the pool's creation lock

extern "C" void free_caller_state(void* state) { delete static_cast<CallerState*>(state); }

// The calling thread's record, made on its first pass.
CallerState& caller_state() {
    if (void* state = pthread_getspecific(g_caller_key)) return *static_cast<CallerState*>(state);
    auto state = std::make_unique<CallerState>();
    // Fails only when the key's second-level table cannot be allocated.
    if (pthread_setspecific(g_caller_key, state.get()) != 0) throw std::bad_alloc();
    return *state.release();
}

PassHistory& history_of(CallerState& caller, const void* kind, std::size_t n) {
    const std::uint64_t key =
        (reinterpret_cast<std::uintptr_t>(kind) ^ (n * 0xC2B2AE3D27D4EB4Full)) * 0x9E3779B97F4A7C15ull;
    PassHistory& h = caller.history[key >> 59];  // the top 5 bits: HISTORY_SLOTS = 32
    if (h.kind != kind || h.n != n) h = PassHistory{kind, n, UNKNOWN, UNKNOWN};
    return h;
}

class TimedWaits final : public WaitPolicy {
public:
    constexpr TimedWaits() = default;

    void start() override {
        if (g_caller_key_made) return;
        if (pthread_key_create(&g_caller_key, free_caller_state) != 0) {
            throw WorkerStartError("worker pool: cannot create the key of the caller records");
        }
        g_caller_key_made = true;
    }

    void prepare(const Pool& pool, Pass& pass) override {
        CallerState& caller = caller_state();
        const Nanos start = now();
        if (caller.previous != nullptr) caller.previous->serial_after = start - caller.previous_end;
        PassHistory& history = history_of(caller, pass.piece.kind(), pass.n);
        PassWait& w = pass.wait;
        w.record = &history;
        w.idle_after = history.serial_after;
        w.idle_after_early = history.busy < Nanos{0} || w.idle_after < Nanos{0}
                                 ? UNKNOWN
                                 : history.busy + w.idle_after;
        w.caller_budget =
            pool.workers == 1 ? spin_budget(history.busy, LONE_CALLER_SPIN_LIMIT) : CALLER_SPIN;
        if (w.caller_budget == Nanos{0}) {
            // The caller will sleep: the pieces that take about its wake-up
            // time on the seated workers (rounded to the nearest whole piece,
            // so that it polls for at most about half a piece) are the last
            // ones to claim before it runs. None when a piece takes longer
            // than two wake-ups.
            const Nanos per_piece =
                history.busy * static_cast<long>(pass.seats) / static_cast<long>(pass.pieces);
            if (per_piece > Nanos{0}) {
                const auto tail = static_cast<std::size_t>(
                    (caller.wake_latency * static_cast<long>(pass.seats) + per_piece / 2) / per_piece);
                if (tail > 0) w.wake_at_piece = tail >= pass.pieces ? 0 : pass.pieces - tail;
            }
        }
        w.prepared_at = start;
    }

    void await(Pool& pool, Pass& pass) override {
        PassWait& w = pass.wait;
        const auto finished = [&] { return pass.finished.load(std::memory_order_acquire); };
        if (w.caller_budget > Nanos{0} && pool.workers != 1) {
            spin_until(finished, w.caller_budget);
        } else if (w.caller_budget > Nanos{0}) {
            // The budget counts from the lone worker's start: a worker that
            // was asleep takes a while to get going, and a caller that gave up
            // in the meantime would only be woken later still. Polling stops
            // when the worker turns out to run on this thread's processor.
            const int cpu = w.caller_cpu;
            Nanos deadline = w.prepared_at + LONE_CALLER_SPIN_LIMIT;
            bool started = false;
            spin_until([&] {
                if (finished()) return true;
                if (started) return now() >= deadline;
                const int worker = w.worker_cpu.load(std::memory_order_relaxed);
                if (worker >= 0) {
                    if (worker == cpu) return true;
                    started = true;
                    deadline = now() + w.caller_budget;
                    return false;
                }
                return now() >= deadline;
            }, LONE_CALLER_SPIN_LIMIT + w.caller_budget);
        } else {
            // Sleep, but have the workers wake this thread when the pieces
            // left should take about as long as its wake-up.
            CallerState& caller = caller_state();
            std::unique_lock lock(pool.mutex);
            pass.done.wait(lock, [&] { return w.woken_early || finished(); });
            const bool early = !finished();
            const Nanos woken_at = early ? w.woken_at : w.finished_at;
            lock.unlock();
            const Nanos latency = std::clamp(now() - woken_at, Nanos{1000}, Nanos{1000000});
            caller.wake_latency = (3 * caller.wake_latency + latency) / 4;
            if (early) spin_until(finished, 2 * caller.wake_latency + SPIN_MARGIN);
        }
    }

    void record(Pass& pass) override {
        CallerState& caller = caller_state();
        auto& history = *static_cast<PassHistory*>(pass.wait.record);
        history.busy = pass.wait.finished_at - pass.wait.started_at;
        caller.previous = &history;
        caller.previous_end = now();
    }

    Nanos worker_poll(std::size_t workers, Nanos expected) const override {
        if (workers == 0) return Nanos{0};
        return workers > 1 ? WORKER_SPIN : spin_budget(expected, LONE_WORKER_SPIN_LIMIT);
    }

    Nanos expected_idle(const Pass& pass, std::size_t workers, bool last) const override {
        const int caller = pass.wait.caller_cpu;
        if (workers == 1 && caller >= 0 && caller == sched_getcpu()) return Nanos::max();
        return last ? pass.wait.idle_after : pass.wait.idle_after_early;
    }
};

class PlainWaits final : public WaitPolicy {
public:
    constexpr PlainWaits() = default;

    void prepare(const Pool&, Pass&) override {}

    void await(Pool& pool, Pass& pass) override {
        std::unique_lock lock(pool.mutex);
        pass.done.wait(lock, [&] { return pass.finished.load(std::memory_order_relaxed); });
    }

    void record(Pass&) override {}

    Nanos worker_poll(std::size_t, Nanos) const override { return Nanos{0}; }
    Nanos expected_idle(const Pass&, std::size_t, bool) const override { return UNKNOWN; }
};

TimedWaits g_timed;
PlainWaits g_plain;

}  // namespace

WaitPolicy& timed_waits() { return g_timed; }
WaitPolicy& plain_waits() { return g_plain; }

}  // namespace tarnu::pool
