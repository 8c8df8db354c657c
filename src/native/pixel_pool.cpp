#include "pixel_pool.hpp"

#include "pixel_threads.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

namespace pixel_threads {

namespace {

constexpr size_t kMaxHelpers = 3; // four threads in all: past that, memory is the limit
// How long a helper waits for work before it ends: long enough to stay for
// the next frame of a stream, short enough to be gone soon after it.
constexpr std::chrono::milliseconds kIdleLife{20};

long this_process() {
#if defined(__unix__) || defined(__APPLE__)
    return static_cast<long>(getpid());
#else
    return 0;
#endif
}

} // namespace

class Pool {
public:
    // The pool of this process. A forked child inherits the pool's memory but
    // none of its threads (and maybe a lock held at the fork): it gets a new
    // pool, and the old one is left as it is. Pools live until the process
    // ends, so that no helper outlives what it waits on.
    static Pool& get() {
        static std::atomic<Pool*> current{nullptr};
        Pool* p = current.load(std::memory_order_acquire);
        if (p && p->owner_ == this_process()) return *p;
        static std::mutex making;
        std::lock_guard<std::mutex> guard(making);
        p = current.load(std::memory_order_acquire);
        if (!p || p->owner_ != this_process()) {
            p = new Pool(); // NOLINT: kept for the life of the process
            current.store(p, std::memory_order_release);
        }
        return *p;
    }

    void offer(Batch& b) {
        if (b.helpers_ == 0) return;
        std::unique_lock<std::mutex> lock(mutex_);
        start_threads(std::min(b.helpers_, kMaxHelpers));
        if (threads_ == 0) return;
        b.queued_ = true;
        queue_.push_back(&b);
        lock.unlock();
        work_.notify_all();
    }

    void withdraw_and_wait(Batch& b) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (b.queued_) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), &b));
            b.queued_ = false;
        }
        b.helpers_ = 0;
        lock.unlock();
        b.run_units();
        lock.lock();
        finished_.wait(lock, [&b] { return b.active_ == 0; });
    }

private:
    const long owner_ = this_process();
    std::mutex mutex_;
    std::condition_variable work_, finished_;
    std::deque<Batch*> queue_;
    size_t threads_ = 0;

    // Under the lock.
    void start_threads(size_t wanted) {
        for (; threads_ < wanted; ++threads_) {
            try {
                start_helper([this] { serve(); });
            } catch (const std::exception&) {
                return; // no thread to be had: fewer helpers
            }
        }
    }

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!work_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); })) {
                // Idle: end, so that a process between streams has no thread
                // of ours (the command forks its drawing processes only from
                // a process with no other thread).
                --threads_;
                return;
            }
            Batch& b = *queue_.front();
            ++b.active_;
            if (--b.helpers_ == 0) {
                queue_.pop_front();
                b.queued_ = false;
            }
            lock.unlock();
            b.run_units();
            lock.lock();
            if (--b.active_ == 0) finished_.notify_all();
        }
    }
};

void Batch::start() { Pool::get().offer(*this); }

void Batch::wait() {
    if (waited_) return;
    waited_ = true;
    Pool::get().withdraw_and_wait(*this);
}

void Batch::run_units() {
    for (size_t u; (u = next_.fetch_add(1, std::memory_order_relaxed)) < units_;) run_(context_, u);
}

size_t helpers_for(size_t bands) {
    const size_t threads = std::min(bands, usable_cores());
    return threads > 1 ? std::min(threads - 1, kMaxHelpers) : 0;
}

} // namespace pixel_threads
