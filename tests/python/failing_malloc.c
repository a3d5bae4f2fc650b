/* An allocator that fails on request, preloaded into a test's interpreter
 * (LD_PRELOAD) and driven from Python through ctypes.
 *
 * Once armed, every thread counts its own allocations (malloc, calloc,
 * realloc and the aligned ones), from zero at arming or, for a thread that
 * starts later, from its first allocation. The allocation numbered `from`
 * fails, and with `persist` every later one too, as when memory has run out.
 * The dynamic linker's allocations count as well: the thread-local blocks it
 * makes on a thread's first touch come from here.
 *
 *   fault_arm(from, persist, who)  who: 1 the calling thread only,
 *                                       2 every thread but the calling one
 *   fault_disarm()                 returns how many allocations failed
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_long g_epoch; /* 0: disarmed */
static atomic_long g_from;
static atomic_int g_persist;
static atomic_int g_tid; /* > 0: only this thread; < 0: every thread but -g_tid */
static atomic_long g_failed;
static long g_arms;

/* Preloaded at start-up, so these live in the static thread-local block:
 * counting never allocates. */
static __thread long t_epoch;
static __thread long t_count;
static __thread int t_tid;

static int fails_now(void) {
    const long epoch = atomic_load_explicit(&g_epoch, memory_order_acquire);
    if (epoch == 0) return 0;
    if (t_tid == 0) t_tid = gettid();
    const int tid = atomic_load(&g_tid);
    if ((tid > 0 && tid != t_tid) || (tid < 0 && -tid == t_tid)) return 0;
    if (t_epoch != epoch) {
        t_epoch = epoch;
        t_count = 0;
    }
    const long k = ++t_count;
    const long from = atomic_load(&g_from);
    if (k == from || (k > from && atomic_load(&g_persist))) {
        atomic_fetch_add(&g_failed, 1);
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void* malloc(size_t n) { return fails_now() ? NULL : __libc_malloc(n); }
void* calloc(size_t count, size_t size) { return fails_now() ? NULL : __libc_calloc(count, size); }
void* realloc(void* p, size_t n) { return fails_now() ? NULL : __libc_realloc(p, n); }
void* memalign(size_t alignment, size_t n) { return fails_now() ? NULL : __libc_memalign(alignment, n); }
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
    void* p = memalign(alignment, n);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}

void fault_arm(long from, int persist, int who) {
    atomic_store(&g_from, from);
    atomic_store(&g_persist, persist);
    atomic_store(&g_tid, who == 1 ? gettid() : -gettid());
    atomic_store(&g_failed, 0);
    atomic_store_explicit(&g_epoch, ++g_arms, memory_order_release);
}

long fault_disarm(void) {
    atomic_store(&g_epoch, 0);
    return atomic_load(&g_failed);
}
