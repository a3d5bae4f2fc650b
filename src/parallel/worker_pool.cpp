// The process-wide worker pool.
//
// One mutex guards the queue of passes that still have pieces to hand out.
// A caller links its pass (which lives on the caller's stack) into the
// queue, wakes sleeping workers and waits on the pass's own condition
// variable; on a pool of several workers it first takes a seat in the pass
// itself and works on it like a worker until the pieces run out. A pass has
// one seat per piece, at most one per worker (one worker fewer when its
// caller takes part, so that no more threads than workers run it); a worker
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
// back and takes one there (under the mutex; the first such pass after its
// own in queue order, coming round from the oldest), so such a pass gets a worker
// once any worker finishes the piece it is on; passes that outnumber the
// workers get them in turn, a piece at a time. A caller whose pass finds
// every worker seated in some pass works on its own pass's pieces as well
// (a caller of a one-worker pool too), so that its call goes on even while
// every worker is on a long piece. A caller alone on a one-worker pool never
// finds it so: its last pass is finished only once the worker has left it.
//
// How long a caller polls for the end of its pass before it sleeps, and an
// idle worker for the next pass, is the wait policy's (wait_policy.hpp);
// the pool's own part is to let workers poll only while those polling and
// those seated in a pass number fewer than one less than the processors
// (the caller's), polling the count of free seats (so that
// back-to-back passes need no wake-up, and only as many workers as there
// are seats go for the mutex): the calling thread, which runs the serial
// steps between passes, always finds a processor free.
//
// Nothing here needs memory that the C library allocates behind a thread's
// back. The only thread-local variable, the flag of the workers, is of the
// initial-exec kind: it makes the thread-local block of the module holding
// this code (the C++ runtime's exception state included, where the runtime
// is linked into it) part of the static block that the C library sets up
// when it creates a thread or loads the module. Left to the default kind,
// that block would be allocated on a thread's first touch, and the C library
// ends the process when that allocation fails. A wait policy that remembers
// something of a caller keeps it in a record it allocates itself.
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
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "parallel/pool_state.hpp"
#include "parallel/wait_policy.hpp"

namespace tarnu {

namespace {

using namespace pool;

constexpr std::size_t MAX_WORKERS = 65535;
constexpr std::size_t WORKER_STACK_BYTES = std::size_t{2} << 20;
// Sleepers are woken for a pass only when it has at least this many pieces
// per polling worker.
constexpr std::size_t WAKE_PIECES_PER_POLLER = 16;

// True on the pool's workers: a pass started there runs inline. Of the
// initial-exec kind, never allocated lazily (see the top of this file).
[[gnu::tls_model("initial-exec")]] thread_local bool t_on_worker = false;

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
        if (worker && k == p.wait.wake_at_piece && sched_getcpu() != p.wait.caller_cpu) {
            {
                const std::lock_guard guard(lock_soon(pool.mutex), std::adopt_lock);
                p.wait.woken_early = true;
                p.wait.woken_at = now();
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
            const std::lock_guard guard(lock_soon(pool.mutex), std::adopt_lock);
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
        const std::lock_guard guard(lock_soon(pool.mutex), std::adopt_lock);
        pool.unlink(p);
    }
}

// Leaves p after close_pass; the last thread to leave marks it finished,
// and true tells it that it was. Once this returns, p may be gone.
bool leave_pass(Pool& pool, Pass& p) {
    if (p.inside.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
    const std::lock_guard guard(lock_soon(pool.mutex), std::adopt_lock);
    p.wait.finished_at = now();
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
        const Nanos budget = pool.policy->worker_poll(workers, idle);
        if (!seat_free() && budget > Nanos{0}) {
            // Pollers and seated workers together leave a processor to the
            // caller, which works too (on its pass, or serially between
            // passes): a worker polling beside them would only take
            // processor time from a thread that works.
            if (pool.pollers.fetch_add(1, std::memory_order_relaxed) < pool.free_processors()) {
                // A poller that gets the mutex after another took the last
                // free seat goes on polling: going to sleep then, as it
                // would below, left the next pass to wake it, which costs
                // its caller a system call and the pass a late thread.
                locked = spin_until([&] {
                    if (!seat_free() || !lock.try_lock()) return false;
                    if (seat_free()) return true;
                    lock.unlock();
                    return false;
                }, budget);
            }
            pool.pollers.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!locked) lock_soon(lock);
        if (!seat_free()) {
            ++pool.sleepers;
            pool.work.wait(lock, seat_free);
            --pool.sleepers;
        }
        Pass* seated = pool.choose();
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
            lock_soon(lock);
            Pass* waiting = p->open.load(std::memory_order_acquire) ? pool.choose_after(*p) : nullptr;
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
        const Nanos idle_if_early = pool.policy->expected_idle(*p, workers, false);
        const Nanos idle_if_last = pool.policy->expected_idle(*p, workers, true);
        pool.busy.fetch_sub(1, std::memory_order_relaxed);
        idle = leave_pass(pool, *p) ? idle_if_last : idle_if_early;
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

// All four are constant-initialised: nothing runs at load time.
std::atomic<Pool*> g_pool{nullptr};
std::mutex g_create_mutex;
bool g_fork_handlers_installed = false;  // guarded by g_create_mutex
std::atomic<WaitPolicyKind> g_wait_kind{WaitPolicyKind::Timed};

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

    WaitPolicy& policy = g_wait_kind.load(std::memory_order_relaxed) == WaitPolicyKind::Plain
                             ? plain_waits()
                             : timed_waits();
    policy.start();
    auto pool = std::make_unique<Pool>();
    pool->policy = &policy;
    pool->processors = std::max<std::size_t>(processors, 2);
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

// The largest piece either kind of loop hands out: a worker that moves to a
// waiting pass does so after a piece, so a piece bounds how long that pass
// can wait.
constexpr std::size_t MAX_GRAIN = 4096;

std::size_t loop_grain(std::size_t n, std::size_t min_grain) {
    // Many more pieces than workers so that uneven pieces balance, but large
    // enough that claiming a piece costs little against running it.
    const std::size_t balanced = std::min<std::size_t>(n / (worker_count() * 16), MAX_GRAIN);
    return std::max<std::size_t>({balanced, min_grain, 1});
}

std::vector<std::size_t> shrinking_bounds(std::size_t n, std::size_t min_grain) {
    const std::size_t share = 4 * worker_count();
    const std::size_t least = std::max<std::size_t>(min_grain, 1);
    std::vector<std::size_t> bounds{0};
    for (std::size_t at = 0; at < n;) {
        const std::size_t left = n - at;
        const std::size_t size = std::min({std::max((left + share - 1) / share, least), MAX_GRAIN, left});
        at += size;
        bounds.push_back(at);
    }
    return bounds;
}

void select_wait_policy(WaitPolicyKind kind) { g_wait_kind.store(kind, std::memory_order_relaxed); }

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
    // With several workers the caller takes part in its pass beside at most
    // workers − 1 of them: a pass runs on as many threads as the pool has
    // workers, and the threads that poll start on it at once, with no
    // sleeper to wake for the last seat. A pass of one piece runs here
    // alone. With one worker the caller leaves the pieces to it, unless it
    // finds the worker busy.
    const bool takes_part = pool.workers > 1;
    if (takes_part && n <= grain) {
        piece(0, n);
        return;
    }
    Pass pass(n, grain, piece, takes_part ? pool.workers - 1 : pool.workers);
    pool.policy->prepare(pool, pass);
    std::size_t sleepers;
    bool help = takes_part;
    {
        const std::lock_guard guard(lock_soon(pool.mutex), std::adopt_lock);
        pool.link(pass);
        sleepers = pool.sleepers;
        // Every worker is seated in some pass: this thread works on its own
        // pass too, until the pieces run out; workers come as they finish
        // the pieces they are on.
        if (pool.busy.load(std::memory_order_relaxed) == pool.workers) help = true;
        if (help) {
            pass.wait.wake_at_piece = pass.pieces;
            Pool::start(pass);
            pass.inside.fetch_add(1, std::memory_order_relaxed);
            pool.working_callers.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Polling workers find the pass by themselves. A sleeper takes long to
    // wake, and a lock it holds when the scheduler delays it stalls every
    // other worker, so sleepers are woken only for the seats the pollers
    // leave, only when the pass has work enough to wait for them, and, when
    // this thread works on the pass, only for processors that no seated
    // worker or working caller holds: with every processor taken, a woken
    // worker would only be one more thread for this pass to wait for, and
    // the scheduler may leave it waiting for a processor. A caller that
    // leaves its pieces to the workers is never refused its wake-up, and a
    // poller that gives up checks for free seats under the mutex first, so
    // a pass never goes without a thread.
    const std::size_t polling = pool.pollers.load(std::memory_order_relaxed);
    std::size_t wake = 0;
    if (polling == 0) {
        wake = pass.seats;
    } else if (pass.pieces >= WAKE_PIECES_PER_POLLER * polling && pass.seats > polling) {
        wake = pass.seats - polling;
    }
    if (help) wake = std::min(wake, pool.free_processors());
    wake = std::min(wake, sleepers);
    if (wake == sleepers) {
        if (wake > 0) pool.work.notify_all();
    } else {
        for (std::size_t k = 0; k < wake; ++k) pool.work.notify_one();
    }

    if (help) {
        // What is left after this thread's share is at most a piece on each
        // worker that joined: wait for it as for a pass of its own.
        run_pieces(pool, pass, false);
        pool.working_callers.fetch_sub(1, std::memory_order_relaxed);
        close_pass(pool, pass);
        if (!leave_pass(pool, pass)) pool.policy->await(pool, pass);
    } else {
        pool.policy->await(pool, pass);
    }
    {
        // Taken even when the wait saw the end, so that the last worker has
        // left the pass (it notifies under this mutex) before it is destroyed.
        std::unique_lock lock(lock_soon(pool.mutex), std::adopt_lock);
        pass.done.wait(lock, [&] { return pass.finished.load(std::memory_order_relaxed); });
    }
    pool.policy->record(pass);
    if (pass.error) std::rethrow_exception(pass.error);
}

}  // namespace tarnu
