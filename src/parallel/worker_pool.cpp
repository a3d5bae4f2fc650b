// The process-wide worker pool.
//
// One mutex guards the queue of passes that still have pieces to hand out.
// A caller links its pass (which lives on the caller's stack) into the
// queue, wakes sleeping workers and waits on the pass's own condition
// variable. A pass has one seat per piece, at most one per worker; a worker
// takes a seat (under the mutex) in the oldest pass in which no worker sits,
// else in the oldest that has a free seat, claims pieces from the pass's
// atomic counter until none are left (or a piece threw), and leaves. The
// first thread to find the pieces used up unlinks the pass before it leaves,
// so that no one joins any more; leaving is an atomic decrement of the
// seated count, and only the last thread to leave takes the mutex again, to
// mark the pass finished. The closer is seated until it has unlinked, so the
// count reaches zero only once the pass is unlinked: then every claimed
// piece has run and the caller may return.
//
// Several callers share the workers. A pass that arrives while others hold
// every worker is not left waiting for their last pieces: after each piece a
// worker looks whether a queued pass has no worker, and if so gives its seat
// back and takes one there (under the mutex), so such a pass gets a worker
// once any worker finishes the piece it is on; passes that outnumber the
// workers get them in turn, a piece at a time. A caller whose pass finds
// every worker seated in some pass works on its own pass's pieces as well,
// so that its call goes on even while every worker is on a long piece. A
// caller alone on the pool never finds it so: its last pass is finished only
// once every worker has left it.
//
// Waking a sleeping thread costs tens of microseconds, so a thread that
// expects its wait to end soon polls instead. With several workers the
// caller polls for the end of its pass and idle workers for the next pass
// for fixed spells. With one worker a poller would double the processors
// the call keeps busy, and such pools are what one-process-per-processor
// users run side by side, so there the waits are chosen by what the caller
// thread remembers of each kind of pass (the piece function and the loop
// size): how long the worker was busy with it last time and how long the
// caller then ran by itself. The caller polls only for a pass expected to
// end within a few tens of microseconds; for a longer one it sleeps and the
// worker wakes it when the pieces left should take about the caller's
// wake-up time. The worker polls only for a next pass expected as soon.
// Neither polls when the scheduler has put both on one processor (it does
// so for two threads that keep waking each other): polling would only take
// the processor from the thread waited for.
//
// Idle workers poll the count of free seats (so that back-to-back passes
// need no wake-up, and only as many workers as there are seats go for the
// mutex). At most one worker fewer than there are processors polls at a
// time: the calling thread, which runs the serial steps between passes,
// always finds a processor free.
//
// Nothing here needs memory that the C library allocates behind a thread's
// back. What a caller thread remembers lives in a record allocated on its
// first pass (a failure is std::bad_alloc, for that call only) and found
// through a thread-specific key, which frees it when the thread ends. The
// only thread-local variable, the flag of the workers, is of the
// initial-exec kind: it makes the thread-local block of the module holding
// this code (the C++ runtime's exception state included, where the runtime
// is linked into it) part of the static block that the C library sets up
// when it creates a thread or loads the module. Left to the default kind,
// that block would be allocated on a thread's first touch, and the C library
// ends the process when that allocation fails.
//
// The pool is never destroyed: its workers are detached and live until the
// process ends. A child forked while the pool exists forgets it (its copy of
// the mutex may be held by a thread that does not exist in the child) and
// starts a new one on its first pass.
#include "parallel/worker_pool.hpp"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace tarnu {

namespace {

constexpr std::size_t MAX_WORKERS = 65535;
constexpr std::size_t WORKER_STACK_BYTES = std::size_t{2} << 20;

using Nanos = std::chrono::nanoseconds;

// With several workers, an idle worker polls for the next pass for
// WORKER_SPIN and a caller for the end of its pass for CALLER_SPIN before
// they sleep: the passes are short and come in quick succession, and the
// pollers are few against the workers that do the work. With one worker,
// the poller would double the processors the call keeps busy, so the caller
// polls only for a pass expected to end within LONE_CALLER_SPIN_LIMIT, and
// the worker only for a next pass expected within LONE_WORKER_SPIN_LIMIT;
// either polls for twice the expected wait plus SPIN_MARGIN, and for its
// whole limit when nothing is known yet.
constexpr Nanos WORKER_SPIN = std::chrono::microseconds{100};
constexpr Nanos CALLER_SPIN = std::chrono::microseconds{300};
constexpr Nanos LONE_CALLER_SPIN_LIMIT = std::chrono::microseconds{40};
constexpr Nanos LONE_WORKER_SPIN_LIMIT = std::chrono::microseconds{25};
constexpr Nanos SPIN_MARGIN = std::chrono::microseconds{5};
// A wait whose length is not known.
constexpr Nanos UNKNOWN{-1};
// What a wake-up is taken to cost before one was measured.
constexpr Nanos INITIAL_WAKE_LATENCY = std::chrono::microseconds{30};
// Sleepers are woken for a pass only when it has at least this many pieces
// per polling worker.
constexpr std::size_t WAKE_PIECES_PER_POLLER = 16;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

Nanos now() { return std::chrono::steady_clock::now().time_since_epoch(); }

// How long to poll for a wait expected to last `expected` (UNKNOWN if not
// known), with polling allowed up to `limit`.
Nanos spin_budget(Nanos expected, Nanos limit) {
    if (expected < Nanos{0}) return limit;
    if (expected > limit) return Nanos{0};
    return std::min(limit, 2 * expected + SPIN_MARGIN);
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

struct Pass {
    Pass(std::size_t n_, std::size_t grain_, PieceFn piece_, std::size_t workers,
         Nanos idle_after_, Nanos idle_after_early_)
        : piece(piece_),
          n(n_),
          grain(grain_),
          pieces(n_ / grain_ + (n_ % grain_ != 0 ? 1 : 0)),
          seats(std::min(pieces, workers)),
          idle_after(idle_after_),
          idle_after_early(idle_after_early_),
          wake_at_piece(pieces),
          caller_cpu(sched_getcpu()) {}

    const PieceFn piece;
    const std::size_t n;
    const std::size_t grain;
    const std::size_t pieces;
    const std::size_t seats;
    // How long a worker leaving the pass last (and one leaving while others
    // still work) is expected to wait for the caller's next pass; UNKNOWN
    // when the caller has not run this kind of pass before.
    const Nanos idle_after;
    const Nanos idle_after_early;
    // The piece whose claim wakes a sleeping caller ahead of the end, so
    // that it runs again about when the last piece is done; `pieces` for
    // none. Set by the caller before the pass is queued.
    std::size_t wake_at_piece;
    // The processors the caller and the first seated worker ran on (-1 when
    // not known). When the scheduler keeps both on one processor, which it
    // does for two threads that keep waking each other, polling for the
    // other only takes processor time from it.
    const int caller_cpu;
    std::atomic<int> worker_cpu{-1};
    std::atomic<std::size_t> next_piece{0};
    std::atomic<bool> failed{false};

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

    // When the first thread (a worker, or the caller working on it) took a
    // seat (under the pool mutex) and when the last one left (before
    // `finished` is set): the time the pass was worked on, without the time
    // it took to wake the workers.
    bool started = false;  // guarded by the pool mutex
    Nanos started_at{0};
    Nanos finished_at{0};
    // Set under the pool mutex when the caller is woken ahead of the end.
    bool woken_early = false;
    Nanos woken_at{0};

    // Set under the pool mutex; also polled without it by the caller.
    std::atomic<bool> finished{false};
    std::condition_variable done;
};

struct Pool {
    std::mutex mutex;
    std::condition_variable work;
    Pass* head = nullptr;  // guarded by mutex
    Pass* tail = nullptr;  // guarded by mutex
    std::size_t sleepers = 0;  // guarded by mutex
    // Workers polling for work, and how many may at once.
    std::atomic<std::size_t> pollers{0};
    std::size_t max_pollers = 1;
    // Free seats over all queued passes; changed under mutex, polled without.
    std::atomic<std::size_t> free_seats{0};
    // Queued passes in which no worker sits; changed under mutex, read
    // without it by the workers after each piece.
    std::atomic<std::size_t> unserved{0};
    // Workers seated in some pass: raised under mutex, lowered without it.
    std::atomic<std::size_t> busy{0};
    std::size_t workers = 0;  // fixed once the pool is published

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
        if (p.started) return;
        p.started = true;
        p.started_at = now();
    }

    // Seats a worker in p, a queued pass with a free seat.
    void seat(Pass& p) {
        start(p);
        if (p.worker_cpu.load(std::memory_order_relaxed) < 0) {
            p.worker_cpu.store(sched_getcpu(), std::memory_order_relaxed);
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

    // The oldest queued pass other than `besides` in which no worker sits,
    // else (unless `unserved_only`) the oldest with a free seat; nullptr if
    // none.
    Pass* choose(const Pass* besides, bool unserved_only) {
        Pass* with_seat = nullptr;
        for (Pass* p = head; p != nullptr; p = p->next) {
            if (p == besides || p->free_seats == 0) continue;
            if (p->free_seats == p->seats) return p;
            if (with_seat == nullptr) with_seat = p;
        }
        return unserved_only ? nullptr : with_seat;
    }
};

// True on the pool's workers: a pass started there runs inline. Of the
// initial-exec kind, never allocated lazily (see the top of this file).
[[gnu::tls_model("initial-exec")]] thread_local bool t_on_worker = false;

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
// forks (a child's thread keeps its record). Constant-initialised, as the
// pool's globals below.
pthread_key_t g_caller_key;
bool g_caller_key_made = false;  // guarded by g_create_mutex

extern "C" void free_caller_state(void* state) { delete static_cast<CallerState*>(state); }

// The calling thread's record, made on its first pass. Needs the pool (the
// key is made before the pool is published).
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

// Why run_pieces returned.
enum class Stop { NoPieceLeft, ForWaitingPass };

// Runs pieces of p on the calling thread, which is seated in it, until none
// is left or one has thrown (what it threw is kept in p). A worker also
// stops after a piece when another queued pass has no worker and p has
// pieces left, so that the waiting pass gets one.
Stop run_pieces(Pool& pool, Pass& p, bool worker) {
    while (!p.failed.load(std::memory_order_relaxed)) {
        const std::size_t k = p.next_piece.fetch_add(1, std::memory_order_relaxed);
        if (k >= p.pieces) break;
        if (worker && k == p.wake_at_piece && sched_getcpu() != p.caller_cpu) {
            {
                std::lock_guard guard(pool.mutex);
                p.woken_early = true;
                p.woken_at = now();
            }
            // This worker is seated: the pass outlives the call.
            p.done.notify_one();
        }
        const std::size_t begin = k * p.grain;
        const std::size_t end = begin + std::min(p.grain, p.n - begin);
        try {
            p.piece(begin, end);
        } catch (...) {
            p.failed.store(true, std::memory_order_relaxed);
            std::exception_ptr error = std::current_exception();
            std::lock_guard guard(pool.mutex);
            if (!p.error) p.error = std::move(error);
            break;
        }
        if (worker && pool.unserved.load(std::memory_order_relaxed) != 0 &&
            p.next_piece.load(std::memory_order_relaxed) < p.pieces) {
            return Stop::ForWaitingPass;
        }
    }
    return Stop::NoPieceLeft;
}

// For a thread seated in p that found no piece left: the first to get here
// unlinks p, so that no one joins any more.
void close_pass(Pool& pool, Pass& p) {
    if (p.open.exchange(false, std::memory_order_acq_rel)) {
        std::lock_guard guard(pool.mutex);
        pool.unlink(p);
    }
}

// Leaves p after close_pass; the last thread to leave marks it finished,
// and true tells it that it was. Once this returns, p may be gone.
bool leave_pass(Pool& pool, Pass& p) {
    if (p.inside.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    std::lock_guard guard(pool.mutex);
    p.finished_at = now();
    p.finished.store(true, std::memory_order_release);
    // Still under the mutex: the caller cannot see `finished` through its
    // final lock and destroy the pass before this returns.
    p.done.notify_one();
    return true;
}

void worker_loop(Pool& pool) {
    const auto seat_free = [&] { return pool.free_seats.load(std::memory_order_relaxed) != 0; };
    // No pass comes before the pool is published, and pool.workers is read
    // only once a seat was taken under the mutex, after the publication.
    std::size_t workers = 0;
    std::unique_lock lock(pool.mutex, std::defer_lock);
    Nanos idle = UNKNOWN;  // the expected wait for the next pass
    for (;;) {
        // Wait for a free seat: poll without the mutex (when several pollers
        // see the same free seat, the losers go on polling), then sleep. A
        // worker beyond the pollers' limit, or one that expects a long wait,
        // goes to sleep at once.
        bool locked = false;
        const Nanos budget = workers == 0 ? Nanos{0}
                             : workers > 1 ? WORKER_SPIN
                                           : spin_budget(idle, LONE_WORKER_SPIN_LIMIT);
        if (!seat_free() && budget > Nanos{0}) {
            if (pool.pollers.fetch_add(1, std::memory_order_relaxed) < pool.max_pollers) {
                locked = spin_until([&] { return seat_free() && lock.try_lock(); }, budget);
            }
            pool.pollers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!locked) lock.lock();
        if (!seat_free()) {
            ++pool.sleepers;
            pool.work.wait(lock, seat_free);
            --pool.sleepers;
        }
        Pass* seated = pool.choose(nullptr, false);
        if (seated != nullptr) {
            pool.seat(*seated);
            pool.busy.fetch_add(1, std::memory_order_relaxed);
            workers = pool.workers;
        }
        lock.unlock();
        if (seated == nullptr) continue;

        // Work on the pass; when another has no worker, move there (p is
        // still linked while it is open: only its closer unlinks it).
        Pass* p = seated;
        while (run_pieces(pool, *p, true) == Stop::ForWaitingPass) {
            lock.lock();
            Pass* waiting = p->open.load(std::memory_order_acquire) ? pool.choose(p, true) : nullptr;
            if (waiting != nullptr) {
                pool.unseat(*p);
                pool.seat(*waiting);
                p = waiting;
            }
            lock.unlock();
        }
        close_pass(pool, *p);
        // Read before leaving: once the last thread has left, the pass may
        // be gone.
        idle = p->idle_after_early;
        const Nanos idle_if_last = p->idle_after;
        const bool beside_caller = workers == 1 && p->caller_cpu >= 0 && p->caller_cpu == sched_getcpu();
        pool.busy.fetch_sub(1, std::memory_order_relaxed);
        if (leave_pass(pool, *p)) idle = idle_if_last;
        if (beside_caller) idle = Nanos::max();
    }
}

extern "C" void* worker_main(void* arg) {
    t_on_worker = true;
    worker_loop(*static_cast<Pool*>(arg));
    return nullptr;
}

// The processors this process may run on: the affinity mask of the process
// (of its main thread, whose id is the process id), not that of the calling
// thread, which may have been pinned by whoever made it. Empty when the mask
// cannot be read.
std::optional<cpu_set_t> process_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return set;
    return std::nullopt;
}

std::size_t usable_processors(const std::optional<cpu_set_t>& mask) {
    if (mask) return static_cast<std::size_t>(CPU_COUNT(&*mask));
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// All three are constant-initialised: nothing runs at load time.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_create_mutex;
bool g_fork_handlers_installed = false;  // guarded by g_create_mutex

// No pool is being created while the process forks; the child forgets the
// parent's pool without touching it.
void before_fork() { g_create_mutex.lock(); }
void after_fork_in_parent() { g_create_mutex.unlock(); }
void after_fork_in_child() {
    g_pool.store(nullptr, std::memory_order_relaxed);
    g_create_mutex.unlock();
}

Pool& create_pool() {
    std::lock_guard guard(g_create_mutex);
    if (Pool* existing = g_pool.load(std::memory_order_acquire)) return *existing;
    if (!g_fork_handlers_installed) {
        if (pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) != 0) {
            internal_fault("worker pool: cannot install the fork handlers");
        }
        g_fork_handlers_installed = true;
    }

    const std::optional<cpu_set_t> mask = process_mask();
    const std::size_t processors = usable_processors(mask);
    const std::size_t wanted =
        parse_worker_count(std::getenv("TARNU_NUM_THREADS")).value_or(processors);

    if (!g_caller_key_made) {
        if (pthread_key_create(&g_caller_key, free_caller_state) != 0) {
            throw WorkerStartError("worker pool: cannot create the key of the caller records");
        }
        g_caller_key_made = true;
    }
    auto pool = std::make_unique<Pool>();
    pool->max_pollers = std::max<std::size_t>(1, processors - 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) internal_fault("worker pool: cannot set up thread attributes");
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    // Workers may run on every processor of the process, whatever the
    // starting thread is pinned to.
    const bool pinned = mask && pthread_attr_setaffinity_np(&attr, sizeof *mask, &*mask) == 0;
    std::size_t started = 0;
    for (; started < wanted; ++started) {
        pthread_t thread;
        int rc = pthread_create(&thread, &attr, worker_main, pool.get());
        if (rc == EINVAL && pinned) {
            // A mask the kernel will not take for a new thread: start it
            // with the starter's.
            pthread_attr_t plain;
            if (pthread_attr_init(&plain) != 0) break;
            pthread_attr_setdetachstate(&plain, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&plain, WORKER_STACK_BYTES);
            rc = pthread_create(&thread, &plain, worker_main, pool.get());
            pthread_attr_destroy(&plain);
        }
        if (rc != 0) break;
    }
    pthread_attr_destroy(&attr);
    if (started == 0) {
        // No worker saw the pool.
        throw WorkerStartError("worker pool: cannot start any worker thread");
    }
    // Set before the pool is published; workers read it only after.
    pool->workers = started;
    Pool* published = pool.release();
    g_pool.store(published, std::memory_order_release);
    return *published;
}

Pool& the_pool() {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    return create_pool();
}

}  // namespace

std::optional<std::size_t> parse_worker_count(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    std::size_t value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(*c - '0');
        if (value > MAX_WORKERS) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return value;
}

std::size_t worker_count() { return the_pool().workers; }

std::size_t loop_grain(std::size_t n, std::size_t min_grain) {
    // Many more pieces than workers so that uneven pieces balance, but large
    // enough that claiming a piece costs little against running it.
    const std::size_t balanced = std::min<std::size_t>(n / (worker_count() * 16), 4096);
    return std::max<std::size_t>({balanced, min_grain, 1});
}

void run_parallel(std::size_t n, std::size_t grain, PieceFn piece) {
    if (n == 0) return;
    if (grain == 0) grain = 1;

    if (t_on_worker) {
        // A nested pass: this worker is busy with an outer piece and waiting
        // for the others could deadlock, so it runs the whole pass itself.
        for (std::size_t begin = 0; begin < n; begin += std::min(grain, n - begin)) {
            piece(begin, begin + std::min(grain, n - begin));
        }
        return;
    }

    Pool& pool = the_pool();
    CallerState& caller = caller_state();
    const Nanos start = now();
    if (caller.previous != nullptr) caller.previous->serial_after = start - caller.previous_end;
    PassHistory& history = history_of(caller, piece.kind(), n);
    const Nanos idle_after = history.serial_after;
    const Nanos idle_after_early =
        history.busy < Nanos{0} || idle_after < Nanos{0} ? UNKNOWN : history.busy + idle_after;
    Pass pass(n, grain, piece, pool.workers, idle_after, idle_after_early);
    const bool lone = pool.workers == 1;
    const Nanos budget = lone ? spin_budget(history.busy, LONE_CALLER_SPIN_LIMIT) : CALLER_SPIN;
    if (budget == Nanos{0}) {
        // The caller will sleep: the pieces that take about its wake-up time
        // on the seated workers (rounded to the nearest whole piece, so that
        // it polls for at most about half a piece) are the last ones to claim
        // before it runs. None when a piece takes longer than two wake-ups.
        const Nanos per_piece = history.busy * static_cast<long>(pass.seats) / static_cast<long>(pass.pieces);
        if (per_piece > Nanos{0}) {
            const auto tail = static_cast<std::size_t>(
                (caller.wake_latency * static_cast<long>(pass.seats) + per_piece / 2) / per_piece);
            if (tail > 0) pass.wake_at_piece = tail >= pass.pieces ? 0 : pass.pieces - tail;
        }
    }
    std::size_t sleepers;
    bool help = false;
    {
        std::lock_guard guard(pool.mutex);
        pool.link(pass);
        sleepers = pool.sleepers;
        // Every worker is seated in some pass: this thread works on its own
        // pass too, until the pieces run out; workers come as they finish
        // the pieces they are on.
        if (pool.busy.load(std::memory_order_relaxed) == pool.workers) {
            help = true;
            pass.wake_at_piece = pass.pieces;
            Pool::start(pass);
            pass.inside.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Polling workers find the pass by themselves. A sleeper takes long to
    // wake, and a lock it holds when the scheduler delays it stalls every
    // other worker, so sleepers are woken only for the seats the pollers
    // leave and only when the pass has work enough to wait for them. A
    // poller that gives up checks for free seats under the mutex first, so
    // a pass never goes without a worker.
    const std::size_t polling = pool.pollers.load(std::memory_order_relaxed);
    std::size_t wake = 0;
    if (polling == 0) {
        wake = pass.seats;
    } else if (pass.pieces >= WAKE_PIECES_PER_POLLER * polling && pass.seats > polling) {
        wake = pass.seats - polling;
    }
    wake = std::min(wake, sleepers);
    if (wake == sleepers) {
        if (wake > 0) pool.work.notify_all();
    } else {
        for (std::size_t k = 0; k < wake; ++k) pool.work.notify_one();
    }

    const auto finished = [&] { return pass.finished.load(std::memory_order_acquire); };
    if (help) {
        // What is left after this thread's share is at most a piece on each
        // worker that joined: wait for it below.
        run_pieces(pool, pass, false);
        close_pass(pool, pass);
        leave_pass(pool, pass);
    } else if (budget > Nanos{0} && !lone) {
        spin_until(finished, budget);
    } else if (budget > Nanos{0}) {
        // The budget counts from the lone worker's start: a worker that was
        // asleep takes a while to get going, and a caller that gave up in
        // the meantime would only be woken later still. Polling stops when
        // the worker turns out to run on this thread's processor.
        const int cpu = pass.caller_cpu;
        Nanos deadline = start + LONE_CALLER_SPIN_LIMIT;
        bool started = false;
        spin_until([&] {
            if (finished()) return true;
            if (started) return now() >= deadline;
            const int worker = pass.worker_cpu.load(std::memory_order_relaxed);
            if (worker >= 0) {
                if (worker == cpu) return true;
                started = true;
                deadline = now() + budget;
                return false;
            }
            return now() >= deadline;
        }, LONE_CALLER_SPIN_LIMIT + budget);
    } else {
        // Sleep, but have the workers wake this thread when the pieces left
        // should take about as long as its wake-up.
        std::unique_lock lock(pool.mutex);
        pass.done.wait(lock, [&] { return pass.woken_early || finished(); });
        const bool early = !finished();
        const Nanos woken_at = early ? pass.woken_at : pass.finished_at;
        lock.unlock();
        const Nanos latency = std::clamp(now() - woken_at, Nanos{1000}, Nanos{1000000});
        caller.wake_latency = (3 * caller.wake_latency + latency) / 4;
        if (early) spin_until(finished, 2 * caller.wake_latency + SPIN_MARGIN);
    }
    {
        // Taken even when the spin saw the end, so that the last worker has
        // left the pass (it notifies under this mutex) before it is destroyed.
        std::unique_lock lock(pool.mutex);
        pass.done.wait(lock, [&] { return pass.finished.load(std::memory_order_relaxed); });
    }
    history.busy = pass.finished_at - pass.started_at;
    caller.previous = &history;
    caller.previous_end = now();
    if (pass.error) std::rethrow_exception(pass.error);
}

}  // namespace tarnu
