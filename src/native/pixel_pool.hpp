// A few helper threads kept for the pixel kernels, so that sharing a pass
// out in bands costs a wake-up rather than a thread start per call.
//
// The helpers are named viz-pixels, touch no Python object and end after a
// few idle milliseconds; a batch of work is shared between them and the
// thread that starts it, which also does whatever no helper took. A forked
// child starts helpers of its own.
#pragma once

#include <atomic>
#include <cstddef>

namespace pixel_threads {

// Units [0, units) of work, each done by run(context, unit) exactly once, on
// the thread that starts the batch or on up to `helpers` pool threads.
// `run` must not throw.
class Batch {
public:
    using Run = void (*)(void* context, size_t unit);
    Batch(size_t units, size_t helpers, Run run, void* context)
        : units_(units), helpers_(helpers), run_(run), context_(context) {}
    // Waits for the batch when it was started and not waited for.
    ~Batch() { wait(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Offers the units to the helpers and returns at once; none may be free.
    void start();
    // Does the units nobody has taken yet, then waits for those taken: after
    // it, every unit is done and no helper refers to the batch.
    void wait();

    // Takes and does units until none are left (what a helper does).
    void run_units();

private:
    friend class Pool;
    const size_t units_;
    size_t helpers_; // still welcome to join; changed under the pool's lock
    const Run run_;
    void* const context_;
    std::atomic<size_t> next_{0};
    size_t active_ = 0;   // helpers inside run_units, under the pool's lock
    bool queued_ = false; // under the pool's lock
    bool waited_ = false; // by the starting thread only
};

// The helpers the kernels may use beside the calling thread: one fewer than
// `bands`, bounded by the cores this process may use.
size_t helpers_for(size_t bands);

// Runs work(unit) for every unit in [0, units) over this thread and up to
// `helpers` pool threads, and returns when all are done.
template <class Work> void run_batch(size_t units, size_t helpers, Work& work) {
    Batch batch(units, helpers, [](void* w, size_t unit) { (*static_cast<Work*>(w))(unit); }, &work);
    batch.start();
    batch.wait();
}

} // namespace pixel_threads
