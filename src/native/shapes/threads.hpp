// Sharing a frame's pure-pixel work out over a few threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <pthread.h>
#endif

#include "../pixel_threads.hpp"

namespace shapes {

// Drawing is bound by memory more than by arithmetic: past a few threads more
// of them only queue for it.
constexpr size_t max_threads = 4;

// How many threads `work` (in pixels, or the like) pays for, when starting a
// thread is worth `per_thread` of it; 1 means this thread alone.
inline size_t threads_for(size_t work, size_t per_thread) {
    if (work / per_thread < 2) return 1; // no need to ask how many cores there are
    return std::max<size_t>(1, std::min({max_threads, pixel_threads::usable_cores(), work / per_thread}));
}

namespace detail {

// One call's units, shared with the helpers that join it.
struct Job {
    void (*run)(void* context, size_t slot);
    void* context;
    std::atomic<size_t> next_slot{1}; // slot 0 is the caller's
    size_t max_slots;
    size_t active = 0; // helpers inside run(), under the pool's lock
};

// Helper threads kept between calls: starting a thread costs tens of
// microseconds, as much as a small frame's drawing. A helper left without
// work for `linger` ends, so an idle process is left with no thread of ours
// (a process that forks its workers checks for that), and a child forked
// from a process with helpers starts with none. Waking a sleeping helper
// takes tens of microseconds too, so a caller that knows work is coming (a
// canvas being filled) has them woken beforehand: they then watch for the
// work for up to `standby` instead of sleeping.
class Helpers {
public:
    using clock = std::chrono::steady_clock;
    static constexpr auto linger = std::chrono::milliseconds(50); // a frame of video at 20 fps and more
    static constexpr auto standby = std::chrono::milliseconds(1);

    static Helpers& get() {
        Helpers* h = current().load(std::memory_order_acquire);
        if (h) return *h;
        auto* fresh = new Helpers; // never deleted: helpers may outlive any owner
        if (current().compare_exchange_strong(h, fresh, std::memory_order_acq_rel)) {
#if defined(__unix__)
            static std::atomic<bool> registered{false};
            if (!registered.exchange(true))
                pthread_atfork(nullptr, nullptr, [] { current().store(nullptr, std::memory_order_relaxed); });
#endif
            return *fresh;
        }
        delete fresh;
        return *h;
    }

    // Offers `job` to up to `helpers` threads; false when another call holds the helpers.
    bool post(Job& job, size_t helpers) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || job_) return false;
        job_.store(&job, std::memory_order_release);
        const bool sleeping = idle_ > 0;
        start(helpers);
        lock.unlock();
        if (sleeping) wake_.notify_all();
        return true;
    }

    // Takes the job back once its units are all taken, and waits for the helpers still on it.
    void retract(Job& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_.store(nullptr, std::memory_order_relaxed);
        done_.wait(lock, [&] { return job.active == 0; });
    }

    // Work for `helpers` threads is coming: has them started or woken, to watch for it.
    void expect(size_t helpers) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock() || job_) return;
        standby_until_ = clock::now() + standby;
        const bool sleeping = idle_ > 0;
        start(helpers);
        lock.unlock();
        if (sleeping) wake_.notify_all();
    }

private:
    static std::atomic<Helpers*>& current() {
        static std::atomic<Helpers*> h{nullptr};
        return h;
    }

    // Starts helpers until `helpers` live, under the lock.
    void start(size_t helpers) {
        for (size_t i = live_; i < helpers; ++i) { // helpers busy still come back for more
            try {
                pixel_threads::start_helper([this] { serve(); });
                ++live_;
            } catch (const std::exception&) {
                break; // the units no helper takes are the caller's
            }
        }
    }

    // A spinning thread's breath: it keeps its core (a yield would hand it to whatever else is waiting).
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    bool has_work() const {
        const Job* job = job_.load(std::memory_order_acquire);
        return job && job->next_slot.load() < job->max_slots;
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = wake_.wait_for(lock, linger, [&] { return has_work() || clock::now() < standby_until_; });
            --idle_;
            if (!got) {
                --live_;
                return;
            }
            if (!has_work()) { // standing by: watch for the work without the lock
                const auto until = standby_until_;
                lock.unlock();
                while (!job_.load(std::memory_order_relaxed) && clock::now() < until) pause();
                lock.lock();
                continue;
            }
            Job& job = *job_;
            const size_t slot = job.next_slot.fetch_add(1);
            if (slot >= job.max_slots) continue;
            ++job.active;
            lock.unlock();
            job.run(job.context, slot);
            lock.lock();
            if (--job.active == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<Job*> job_{nullptr}; // changed under the lock, watched without it by helpers standing by
    clock::time_point standby_until_{};
    size_t idle_ = 0, live_ = 0;
};

} // namespace detail

// Runs work(unit, slot) for every unit in [0, units), on `threads` threads
// (this one among them), each taking the next unit no one has taken; `slot`
// (below `threads`) names the thread, for scratch memory of its own. `work`
// must not throw. Without a thread to be had, this thread does every unit.
template <class Work> void run_units(size_t units, size_t threads, Work&& work) {
    std::atomic<size_t> next{0};
    auto run = [&](size_t slot) {
        for (size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) work(u, slot);
    };
    threads = std::min(threads, units);
    if (threads < 2) {
        run(0);
        return;
    }
    detail::Job job;
    job.run = [](void* context, size_t slot) { (*static_cast<decltype(run)*>(context))(slot); };
    job.context = &run;
    job.max_slots = threads;
    detail::Helpers& helpers = detail::Helpers::get();
    const bool posted = helpers.post(job, threads - 1);
    run(0);
    if (posted) helpers.retract(job);
}

// Work for `threads` threads (this one among them) is coming soon: the helpers get ready for it.
inline void expect_units(size_t threads) {
    if (threads >= 2) detail::Helpers::get().expect(std::min(threads, max_threads) - 1);
}

} // namespace shapes
