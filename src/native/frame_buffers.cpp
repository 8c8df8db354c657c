#include "frame_buffers.hpp"

#include "composite.hpp"

#include <mutex>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <vector>

namespace viz {

namespace {

// At most this many idle buffers, and this many bytes in all: enough for a
// few threads or a few frame sizes at once, never a growing cache.
constexpr size_t kMaxIdle = 4;
constexpr size_t kMaxIdleBytes = size_t{256} << 20;

// Drawing touches an overlay a few pixels a row over many rows: in 4 KiB
// pages every row of a tall box edge is a page of its own, more than the
// processor keeps at hand. Where the system backs memory with huge pages on
// request, ask for them over the whole 2 MiB spans the buffer holds (before
// anything touches them). It is advice only: nothing changes if refused.
void ask_for_huge_pages([[maybe_unused]] uint8_t* data, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

} // namespace

void OverlayPool::clear() {
    std::vector<PyObject*> dropped;
    {
        std::lock_guard<std::mutex> g(lock);
        dropped.swap(idle);
        idle_bytes = 0;
    }
    for (PyObject* buffer : dropped) Py_DECREF(buffer);
}

OverlayLease::OverlayLease(OverlayPool& pool, size_t bytes) : pool_(pool), bytes_(bytes) {
    OverlayPool& p = pool_;
    {
        std::lock_guard<std::mutex> g(p.lock);
        for (size_t i = 0; i < p.idle.size(); ++i) {
            if (static_cast<size_t>(PyByteArray_GET_SIZE(p.idle[i])) == bytes) {
                buffer_ = nb::steal(p.idle[i]);
                p.idle.erase(p.idle.begin() + static_cast<ptrdiff_t>(i));
                p.idle_bytes -= bytes;
                return;
            }
        }
    }
    buffer_ = own(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes)));
    ask_for_huge_pages(data(), bytes);
    nb::gil_scoped_release nogil;
    pixels::fill_blank(data(), bytes / 4);
}

OverlayLease::~OverlayLease() = default;

uint8_t* OverlayLease::data() const { return reinterpret_cast<uint8_t*>(PyByteArray_AS_STRING(buffer_.ptr())); }

bool OverlayLease::exclusive() const { return Py_REFCNT(buffer_.ptr()) == 1; }

void OverlayLease::give_back_clean() {
    if (!buffer_ || !exclusive()) return;
    OverlayPool& p = pool_;
    std::lock_guard<std::mutex> g(p.lock);
    if (p.idle.size() >= kMaxIdle || p.idle_bytes + bytes_ > kMaxIdleBytes) return;
    p.idle.push_back(buffer_.release().ptr());
    p.idle_bytes += bytes_;
}

} // namespace viz
