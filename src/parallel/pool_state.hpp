// The worker pool's own records, shared by the queue and threads of the pool
// (worker_pool.cpp) and its wait policies (wait_policy.cpp): a pass, the
// pool, and the clock and polling helpers.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "parallel/worker_pool.hpp"

namespace tarnu::pool {

using Nanos = std::chrono::nanoseconds;

// A wait whose length is not known.
inline constexpr Nanos UNKNOWN{-1};

inline Nanos now() { return std::chrono::steady_clock::now().time_since_epoch(); }

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Takes m, trying for a while before blocking: the pool's critical sections
// are short, and a thread that sleeps in the kernel for the mutex makes the
// thread that unlocks it pay a wake-up system call, often the caller between
// two passes or the last worker of a pass that its caller waits for.
inline constexpr int LOCK_TRIES = 256;
inline std::mutex& lock_soon(std::mutex& m) {
    for (int k = 0; k < LOCK_TRIES; ++k) {
        if (m.try_lock()) return m;
        cpu_relax();
    }
    m.lock();
    return m;
}
// The same for a unique_lock that does not hold its mutex.
inline void lock_soon(std::unique_lock<std::mutex>& lock) {
    lock = std::unique_lock<std::mutex>(lock_soon(*lock.mutex()), std::adopt_lock);
}

// Polls ready() for at most `budget`; true when it became true.
template <class Ready>
bool spin_until(Ready&& ready, Nanos budget) {
    if (budget <= Nanos{0}) return ready();
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (ready()) return true;
            cpu_relax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        // Give the processor away now and then: when threads outnumber
        // processors the one we wait for may be ready but not running.
        std::this_thread::yield();
    }
}

// What the wait policy keeps with a pass. The policy sets the first group
// before the pass is queued; the pool records the rest for it.
struct PassWait {
    // How long a worker leaving the pass last (and one leaving while others
    // still work) is expected to wait for the caller's next pass; UNKNOWN
    // when not known.
    Nanos idle_after = UNKNOWN;
    Nanos idle_after_early = UNKNOWN;
    // The piece whose claim wakes a sleeping caller ahead of the end, so
    // that it runs again about when the last piece is done; the pass's piece
    // count for none.
    std::size_t wake_at_piece = 0;
    // When the caller prepared the pass, and how long it polls for the end
    // (0: it sleeps).
    Nanos prepared_at{0};
    Nanos caller_budget{0};
    // The policy's record of this kind of pass, if it keeps one.
    void* record = nullptr;

    // The processors the caller and the first seated worker ran on (-1 when
    // not known). When the scheduler keeps both on one processor, which it
    // does for two threads that keep waking each other, polling for the
    // other only takes processor time from it.
    int caller_cpu = -1;
    std::atomic<int> worker_cpu{-1};
    // When the first thread took a seat (under the pool mutex) and when the
    // last one left (before `finished` is set): the time the pass was worked
    // on, without the time it took to wake the workers.
    bool started = false;  // guarded by the pool mutex
    Nanos started_at{0};
    Nanos finished_at{0};
    // Set under the pool mutex when the caller is woken ahead of the end.
    bool woken_early = false;
    Nanos woken_at{0};
};

// One parallel pass: it lives on its caller's stack while it is queued.
struct Pass {
    // `worker_seats`: at most this many workers take part (the caller's own
    // share not counted).
    Pass(std::size_t n_, std::size_t grain_, PieceFn piece_, std::size_t worker_seats)
        : piece(piece_),
          n(n_),
          grain(grain_),
          pieces(n_ / grain_ + (n_ % grain_ != 0 ? 1 : 0)),
          seats(std::min(pieces, worker_seats)) {
        wait.wake_at_piece = pieces;
        wait.caller_cpu = sched_getcpu();
    }

    const PieceFn piece;
    const std::size_t n;
    const std::size_t grain;
    const std::size_t pieces;
    const std::size_t seats;
    std::atomic<std::size_t> next_piece{0};
    std::atomic<bool> failed{false};
    PassWait wait;

    // Guarded by the pool mutex.
    Pass* prev = nullptr;
    Pass* next = nullptr;
    std::size_t free_seats = 0;
    std::exception_ptr error;

    // Threads seated in this pass (workers, and the caller while it works on
    // it): raised under the mutex, lowered without it, except by a worker
    // that moves to another pass.
    std::atomic<std::size_t> inside{0};
    // Cleared by the worker that unlinks the pass.
    std::atomic<bool> open{true};

    // Set under the pool mutex; also polled without it by the caller.
    std::atomic<bool> finished{false};
    std::condition_variable done;
};

class WaitPolicy;

struct Pool {
    std::mutex mutex;
    std::condition_variable work;
    Pass* head = nullptr;  // guarded by mutex
    Pass* tail = nullptr;  // guarded by mutex
    std::size_t sleepers = 0;  // guarded by mutex
    // Workers polling for work.
    std::atomic<std::size_t> pollers{0};
    // The processors the process may run on (at least 2): pollers, seated
    // workers and the callers (at least one) that work take one each.
    std::size_t processors = 2;
    // Callers working on their own pass's pieces: raised under mutex,
    // lowered without it.
    std::atomic<std::size_t> working_callers{0};
    // Free seats over all queued passes; changed under mutex, polled without.
    std::atomic<std::size_t> free_seats{0};
    // Queued passes in which no worker sits; changed under mutex, read
    // without it by the workers after each piece.
    std::atomic<std::size_t> unserved{0};
    // Workers seated in some pass: raised under mutex, lowered without it.
    std::atomic<std::size_t> busy{0};
    std::size_t workers = 0;  // fixed once the pool is published
    WaitPolicy* policy = nullptr;  // fixed once the pool is published

    // Processors that no seated worker and no working caller holds, one
    // caller always counted: the one about to start a pass, or the one that
    // runs the serial steps between passes.
    std::size_t free_processors() const {
        const std::size_t taken = busy.load(std::memory_order_relaxed) +
                                  std::max<std::size_t>(working_callers.load(std::memory_order_relaxed), 1);
        return taken < processors ? processors - taken : 0;
    }

    void link(Pass& p) {
        p.prev = tail;
        p.next = nullptr;
        (tail ? tail->next : head) = &p;
        tail = &p;
        p.free_seats = p.seats;
        free_seats.fetch_add(p.seats, std::memory_order_relaxed);
        unserved.fetch_add(1, std::memory_order_relaxed);
    }

    void unlink(Pass& p) {
        (p.prev ? p.prev->next : head) = p.next;
        (p.next ? p.next->prev : tail) = p.prev;
        p.prev = p.next = nullptr;
        if (p.free_seats == p.seats) unserved.fetch_sub(1, std::memory_order_relaxed);
        free_seats.fetch_sub(p.free_seats, std::memory_order_relaxed);
        p.free_seats = 0;
    }

    // Marks the pass as worked on from now (the time its history records).
    static void start(Pass& p) {
        if (p.wait.started) return;
        p.wait.started = true;
        p.wait.started_at = now();
    }

    // Seats a worker in p, a queued pass with a free seat.
    void seat(Pass& p) {
        start(p);
        if (p.wait.worker_cpu.load(std::memory_order_relaxed) < 0) {
            p.wait.worker_cpu.store(sched_getcpu(), std::memory_order_relaxed);
        }
        if (p.free_seats == p.seats) unserved.fetch_sub(1, std::memory_order_relaxed);
        --p.free_seats;
        free_seats.fetch_sub(1, std::memory_order_relaxed);
        p.inside.fetch_add(1, std::memory_order_relaxed);
    }

    // Gives a worker's seat in p, a queued pass, back. Some other thread is
    // still seated in p or p is still open, so p is not finished by this.
    void unseat(Pass& p) {
        ++p.free_seats;
        free_seats.fetch_add(1, std::memory_order_relaxed);
        if (p.free_seats == p.seats) unserved.fetch_add(1, std::memory_order_relaxed);
        p.inside.fetch_sub(1, std::memory_order_acq_rel);
        if (sleepers > 0) work.notify_one();
    }

    // The oldest queued pass in which no worker sits, else the oldest with a
    // free seat; nullptr if none.
    Pass* choose() {
        Pass* with_seat = nullptr;
        for (Pass* p = head; p != nullptr; p = p->next) {
            if (p->free_seats == 0) continue;
            if (p->free_seats == p->seats) return p;
            if (with_seat == nullptr) with_seat = p;
        }
        return with_seat;
    }

    // For a worker leaving `from`, a queued pass: the first pass after it in
    // queue order, coming round from the oldest, in which no worker sits;
    // nullptr if none. Going round, a worker that moves on after each piece
    // serves every waiting pass in turn, however many there are.
    Pass* choose_after(const Pass& from) {
        const auto unserved_pass = [](const Pass* p) { return p->free_seats != 0 && p->free_seats == p->seats; };
        for (Pass* p = from.next; p != nullptr; p = p->next) {
            if (unserved_pass(p)) return p;
        }
        for (Pass* p = head; p != &from && p != nullptr; p = p->next) {
            if (unserved_pass(p)) return p;
        }
        return nullptr;
    }
};

}  // namespace tarnu::pool
