// What the label engine's parts share: the range of positions it takes, its
// locking, and the reading of label text.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace viz::text {

namespace nb = nanobind;

// Positions and sizes are clamped by the caller to well inside this range, so
// sums of a few of them never overflow.
inline constexpr int64_t coord_limit = int64_t{1} << 40;

inline int64_t checked_coord(int64_t v, const char* what) {
    if (v < -coord_limit || v > coord_limit) throw std::out_of_range(std::string(what) + " out of range");
    return v;
}

// Locks `m` for a thread that holds the GIL, letting go of the GIL while it
// waits: the thread holding `m` may be waiting for the GIL to finish.
inline std::unique_lock<std::mutex> lock_with_gil(std::mutex& m) {
    std::unique_lock<std::mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        nb::gil_scoped_release nogil;
        lock.lock();
    }
    return lock;
}

// The code points of a str (TypeError for anything else).
inline std::vector<uint32_t> codepoints(nb::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) throw nb::type_error("text must be a str");
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::vector<uint32_t> cps(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) cps[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return cps;
}

inline bool valid_mask_size(int64_t width, int64_t height) {
    return width >= 0 && height >= 0 && width <= (int64_t{1} << 24) && height <= (int64_t{1} << 24) &&
           width * height <= (int64_t{1} << 31);
}

} // namespace viz::text
