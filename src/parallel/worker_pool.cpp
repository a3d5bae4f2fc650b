// The process-wide worker pool.
//
// One mutex guards the queue of passes that still have pieces to hand out.
// A caller links its pass (which lives on the caller's stack) into the
// queue, wakes sleeping workers and waits on the pass's own condition
// variable. A pass has one seat per piece, at most one per worker; a worker
// takes a seat in the oldest pass that has one (under the mutex), claims
// pieces from the pass's atomic counter until none are left (or a piece
// threw), and leaves. The first worker to find the pieces used up unlinks
// the pass before it leaves, so that no one joins any more; leaving is an
// atomic decrement of the seated count, and only the last worker to leave
// takes the mutex again, to mark the pass finished. The closer is seated
// until it has unlinked, so the count reaches zero only once the pass is
// unlinked: then every claimed piece has run and the caller may return.
//
// Idle workers poll the count of free seats for a short while before they
// sleep, so that back-to-back passes need no wake-up, and only as many
// workers as there are seats go for the mutex. At most one worker fewer than
// there are processors polls at a time: the calling thread, which runs the
// serial steps between passes, always finds a processor free.
//
// The pool is never destroyed: its workers are detached and live until the
// process ends. A child forked while the pool exists forgets it (its copy of
// the mutex may be held by a thread that does not exist in the child) and
// starts a new one on its first pass.
#include "parallel/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

namespace tarnu {

namespace {

constexpr std::size_t MAX_WORKERS = 65535;
constexpr std::size_t WORKER_STACK_BYTES = std::size_t{2} << 20;

// How long an idle worker keeps polling for the next pass, and how long a
// caller polls for the end of its pass, before going to sleep.
constexpr std::chrono::microseconds WORKER_SPIN{100};
constexpr std::chrono::microseconds CALLER_SPIN{300};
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

// Polls ready() for at most `budget`; true when it became true.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds budget) {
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
    Pass(std::size_t n_, std::size_t grain_, PieceFn piece_, std::size_t workers)
        : piece(piece_),
          n(n_),
          grain(grain_),
          pieces(n_ / grain_ + (n_ % grain_ != 0 ? 1 : 0)),
          seats(std::min(pieces, workers)) {}

    const PieceFn piece;
    const std::size_t n;
    const std::size_t grain;
    const std::size_t pieces;
    const std::size_t seats;
    std::atomic<std::size_t> next_piece{0};
    std::atomic<bool> failed{false};

    // Guarded by the pool mutex.
    Pass* prev = nullptr;
    Pass* next = nullptr;
    bool queued = false;
    std::size_t free_seats = 0;
    std::exception_ptr error;

    // Workers seated in this pass: raised under the mutex, lowered without it.
    std::atomic<std::size_t> inside{0};
    // Cleared by the worker that unlinks the pass.
    std::atomic<bool> open{true};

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
    std::size_t workers = 0;  // fixed once the pool is published

    void link(Pass& p) {
        p.prev = tail;
        p.next = nullptr;
        (tail ? tail->next : head) = &p;
        tail = &p;
        p.queued = true;
        p.free_seats = p.seats;
        free_seats.fetch_add(p.seats, std::memory_order_relaxed);
    }

    void unlink(Pass& p) {
        (p.prev ? p.prev->next : head) = p.next;
        (p.next ? p.next->prev : tail) = p.prev;
        p.prev = p.next = nullptr;
        p.queued = false;
        free_seats.fetch_sub(p.free_seats, std::memory_order_relaxed);
        p.free_seats = 0;
    }

    // The oldest queued pass with a free seat, seated; nullptr if none.
    Pass* take_seat() {
        for (Pass* p = head; p != nullptr; p = p->next) {
            if (p->free_seats == 0) continue;
            --p->free_seats;
            free_seats.fetch_sub(1, std::memory_order_relaxed);
            p->inside.fetch_add(1, std::memory_order_relaxed);
            return p;
        }
        return nullptr;
    }
};

// True on the pool's workers: a pass started there runs inline.
thread_local bool t_on_worker = false;

// Runs pieces of p until none are left or one has thrown; returns what a
// piece threw.
std::exception_ptr work_on(Pass& p) {
    while (!p.failed.load(std::memory_order_relaxed)) {
        const std::size_t k = p.next_piece.fetch_add(1, std::memory_order_relaxed);
        if (k >= p.pieces) break;
        const std::size_t begin = k * p.grain;
        const std::size_t end = begin + std::min(p.grain, p.n - begin);
        try {
            p.piece(begin, end);
        } catch (...) {
            p.failed.store(true, std::memory_order_relaxed);
            return std::current_exception();
        }
    }
    return nullptr;
}

void worker_loop(Pool& pool) {
    const auto seat_free = [&] { return pool.free_seats.load(std::memory_order_relaxed) != 0; };
    std::unique_lock lock(pool.mutex, std::defer_lock);
    for (;;) {
        // Wait for a free seat: poll without the mutex (when several pollers
        // see the same free seat, the losers go on polling), then sleep. A
        // worker beyond the pollers' limit goes to sleep at once.
        bool locked = false;
        if (!seat_free()) {
            if (pool.pollers.fetch_add(1, std::memory_order_relaxed) < pool.max_pollers) {
                locked = spin_until([&] { return seat_free() && lock.try_lock(); }, WORKER_SPIN);
            }
            pool.pollers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!locked) lock.lock();
        if (!seat_free()) {
            ++pool.sleepers;
            pool.work.wait(lock, seat_free);
            --pool.sleepers;
        }
        Pass* seated = pool.take_seat();
        lock.unlock();
        if (seated == nullptr) continue;

        Pass& p = *seated;
        std::exception_ptr error = work_on(p);
        if (error) {
            lock.lock();
            if (!p.error) p.error = std::move(error);
            lock.unlock();
        }
        // Nothing is left to hand out: let no other worker join.
        if (p.open.exchange(false, std::memory_order_acq_rel)) {
            lock.lock();
            if (p.queued) pool.unlink(p);
            lock.unlock();
        }
        if (p.inside.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            lock.lock();
            p.finished.store(true, std::memory_order_release);
            // Still under the mutex: the caller cannot see `finished`
            // through its final lock and destroy the pass before this returns.
            p.done.notify_one();
            lock.unlock();
        }
    }
}

extern "C" void* worker_main(void* arg) {
    t_on_worker = true;
    worker_loop(*static_cast<Pool*>(arg));
    return nullptr;
}

// The processors this process may run on (its affinity mask), else those
// online.
std::size_t usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// Both are constant-initialised: nothing runs at load time.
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

    const std::size_t processors = usable_processors();
    const std::size_t wanted =
        parse_worker_count(std::getenv("TARNU_NUM_THREADS")).value_or(processors);

    auto* pool = new Pool;
    pool->max_pollers = std::max<std::size_t>(1, processors - 1);
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete pool;
        internal_fault("worker pool: cannot set up thread attributes");
    }
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WORKER_STACK_BYTES);
    std::size_t started = 0;
    for (; started < wanted; ++started) {
        pthread_t thread;
        if (pthread_create(&thread, &attr, worker_main, pool) != 0) break;
    }
    pthread_attr_destroy(&attr);
    if (started == 0) {
        delete pool;  // no worker ever saw it
        throw WorkerStartError("worker pool: cannot start any worker thread");
    }
    // Workers do not read this; it only reports how many were started.
    pool->workers = started;
    g_pool.store(pool, std::memory_order_release);
    return *pool;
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
    Pass pass(n, grain, piece, pool.workers);
    std::size_t sleepers;
    {
        std::lock_guard guard(pool.mutex);
        pool.link(pass);
        sleepers = pool.sleepers;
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

    spin_until([&] { return pass.finished.load(std::memory_order_acquire); }, CALLER_SPIN);
    {
        // Taken even when the spin saw the end, so that the last worker has
        // left the pass (it notifies under this mutex) before it is destroyed.
        std::unique_lock lock(pool.mutex);
        pass.done.wait(lock, [&] { return pass.finished.load(std::memory_order_relaxed); });
    }
    if (pass.error) std::rethrow_exception(pass.error);
}

}  // namespace tarnu
