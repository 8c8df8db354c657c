// Sharing a frame's pure-pixel work out over a few threads of its own.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "../pixel_threads.hpp"

namespace shapes {

// Drawing is bound by memory more than by arithmetic: past a few threads more
// of them only queue for it.
constexpr size_t max_threads = 4;

// How many threads `work` (in pixels, or the like) pays for, when starting a
// thread is worth `per_thread` of it; 1 means this thread alone.
inline size_t threads_for(size_t work, size_t per_thread) {
    return std::max<size_t>(1, std::min({max_threads, pixel_threads::usable_cores(), work / per_thread}));
}

// Runs work(unit, slot) for every unit in [0, units), on `threads` threads
// (this one among them), each taking the next unit no one has taken; `slot`
// (below `threads`) names the thread, for scratch memory of its own. `work`
// must not throw. Without a thread to be had, this thread does every unit.
template <class Work> void run_units(size_t units, size_t threads, Work&& work) {
    std::atomic<size_t> next{0};
    auto run = [&](size_t slot) {
        for (size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) work(u, slot);
    };
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads);
        for (size_t slot = 1; slot < std::min(threads, units); ++slot)
            helpers.emplace_back(
                [&run](size_t s) {
                    pixel_threads::name_this_thread();
                    run(s);
                },
                slot);
    } catch (const std::exception&) {
        // The units no helper takes are done here.
    }
    run(0);
    for (auto& t : helpers) t.join();
}

} // namespace shapes
