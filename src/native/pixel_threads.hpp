// What the pixel kernels' helper threads share: how many cores they may use,
// and the name they go by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace pixel_threads {

// The cores this process may run on (a container or taskset may allow fewer than the machine has).
inline size_t usable_cores() {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Names the calling helper thread, so that tools (top -H, /proc/PID/task/*/comm)
// tell it from the codecs' threads and the interpreter's.
inline void name_this_thread() {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), "viz-pixels");
#endif
}

} // namespace pixel_threads
