// What the pixel kernels' helper threads share: how many cores they may use,
// and the name they go by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <thread>
#include <utility>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace pixel_threads {

// The cores a batch task declared (or a user allowed a single run): the pixel kernels
// share a frame out over no more threads than that, beside the codecs' and the
// pipeline's own. The same variable sizes those (see the pipeline's cores()). It is read
// on every call, so that a worker process that runs task after task follows each one's
// share; it is set as a task starts, before any of its threads draws (getenv beside a
// setenv on another thread is a race).
inline constexpr const char* kCoresVariable = "LUMRA_VIZ_CORES";

// The whole number the variable holds (spaces around it allowed), 0 where it holds none:
// unset, empty, or not a plain count.
inline size_t declared_cores() {
    const char* c = std::getenv(kCoresVariable);
    if (c == nullptr) return 0;
    while (*c == ' ' || *c == '\t') ++c;
    size_t n = 0;
    bool digits = false;
    for (; *c >= '0' && *c <= '9'; ++c, digits = true) {
        n = n * 10 + static_cast<size_t>(*c - '0');
        if (n > 1'000'000) return 0; // no machine has as many: not a count of cores
    }
    while (*c == ' ' || *c == '\t') ++c;
    return digits && *c == '\0' ? n : 0;
}

// The cores this process may run on (a container or taskset may allow fewer than the
// machine has), and no more than it was told to use.
// The affinity mask is asked first: the machine's count reads a file (tens of
// microseconds with cold caches), and this runs on every copy and composite and
// on every shape a canvas takes.
inline size_t usable_cores() {
    size_t cores = 0;
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
#endif
    if (cores == 0) cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t declared = declared_cores();
    return declared > 0 ? std::min(cores, declared) : cores;
}

// Starts a detached helper thread running `run`, named viz-pixels so that tools
// (top -H, /proc/PID/task/*/comm) and the command's own look at its threads tell
// it from the codecs' and the interpreter's. It is named by the thread that starts
// it, before it first runs: a look at the process never finds it under another name.
// Throws std::system_error when no thread is to be had.
inline void name_thread([[maybe_unused]] std::thread& helper) {
#if defined(__linux__)
    pthread_setname_np(helper.native_handle(), "viz-pixels");
#endif
}
template <class Run> void start_helper(Run run) {
    std::thread helper(std::move(run));
    name_thread(helper);
    helper.detach();
}

} // namespace pixel_threads
