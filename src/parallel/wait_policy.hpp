// How the threads of the pool wait: a caller for the end of its pass, an
// idle worker for the next pass. The queue and the threads (worker_pool.cpp)
// call these few points and know nothing of the timing behind them.
#pragma once

#include <cstddef>

#include "parallel/pool_state.hpp"

namespace tarnu::pool {

class WaitPolicy {
public:
    // Called once, under the pool's creation lock, before the pool's workers
    // start. Throws WorkerStartError when the policy cannot be set up.
    virtual void start() {}

    // The caller's side of one pass: before it is queued, prepare() fills
    // pass.wait (and may throw std::bad_alloc for the caller's first pass);
    // await() returns once the pass is finished or about to be (the pool
    // then waits for the last thread to leave it under its mutex);
    // record() runs once it is finished.
    virtual void prepare(const Pool& pool, Pass& pass) = 0;
    virtual void await(Pool& pool, Pass& pass) = 0;
    virtual void record(Pass& pass) = 0;

    // The workers' side: how long an idle worker of a pool of `workers`
    // polls for a free seat before it sleeps, when it expects the next pass
    // after `expected` (UNKNOWN: not known); and, read from the pass before
    // the worker leaves it, the wait it then expects, as the last to leave
    // or as one that left while others still worked.
    virtual Nanos worker_poll(std::size_t workers, Nanos expected) const = 0;
    virtual Nanos expected_idle(const Pass& pass, std::size_t workers, bool last) const = 0;

protected:
    ~WaitPolicy() = default;
};

// Waking a sleeping thread costs tens of microseconds, so a thread that
// expects its wait to end soon polls instead: fixed spells with several
// workers, and with one worker waits chosen by what the caller thread
// remembers of each kind of pass.
WaitPolicy& timed_waits();

// Every wait is a sleep on a condition variable: no polling and no
// memory of earlier passes. Slower for the short passes of a registration,
// and the plainest behaviour to test the queue against.
WaitPolicy& plain_waits();

}  // namespace tarnu::pool
