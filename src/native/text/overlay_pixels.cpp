#include "overlay_pixels.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace viz::text {

namespace {

// Every overlay drawn on right now, in any thread: few at a time (one per
// frame in flight), so a list. Only touched with the GIL held.
std::vector<std::pair<PyObject*, OverlayPixels>>& drawn_now() {
    static auto* list = new std::vector<std::pair<PyObject*, OverlayPixels>>(); // lives as long as the process
    return *list;
}

bool begin(PyObject* core, uint8_t* rgba, int64_t width, int64_t height) {
    if (!core || !rgba || width < 0 || height < 0) return false;
    try {
        drawn_now().emplace_back(core, OverlayPixels{rgba, width, height});
    } catch (...) { // no memory: labels are pasted as before
        return false;
    }
    return true;
}

void end(PyObject* core) {
    auto& list = drawn_now();
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->first == core) {
            list.erase(std::next(it).base());
            return;
        }
}

const OverlayPixelsApi api{kOverlayPixelsVersion, &begin, &end};

} // namespace

const OverlayPixels* overlay_pixels_of(PyObject* core) {
    for (const auto& [known, pixels] : drawn_now())
        if (known == core) return &pixels;
    return nullptr;
}

nanobind::object overlay_pixels_capsule() {
    PyObject* capsule = PyCapsule_New(const_cast<OverlayPixelsApi*>(&api), kOverlayPixelsCapsule, nullptr);
    if (!capsule) throw nanobind::python_error();
    return nanobind::steal(capsule);
}

} // namespace viz::text
