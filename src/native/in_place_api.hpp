// The interface between the shapes engine and the renderer's overlay pass:
// a frame that drawing may change in place, with the shapes still to blend
// into it.
//
// `_shapes.InPlace(frame, canvas)` wraps a writable, C-contiguous BGR frame
// and, optionally, a Canvas of that frame's size. Its module publishes this
// table as the capsule `_shapes._in_place_api`; the renderer finds it through
// `sys.modules` (it never imports the shapes module itself) and, for an exact
// InPlace, blends the canvas into the frame where it would otherwise copy the
// frame, then composites its overlay into the same pixels and returns the
// frame. Any other way through the renderer calls `InPlace.copy()`, which
// gives the same picture on a copy. So a frame with shapes, boxes and labels
// is drawn with no whole-frame copy at all.
#pragma once

#include <Python.h>

namespace lumra::in_place {

inline constexpr const char* module_name = "lumra_sdk.visualize._shapes";
inline constexpr const char* attribute = "_in_place_api";
inline constexpr const char* capsule_name = "lumra_sdk.visualize._shapes._in_place_api";
inline constexpr int version = 1;

struct Api {
    int version;
    // The exact type of an InPlace (it cannot be subclassed).
    PyTypeObject* type;
    // The target's frame: a borrowed reference to its ndarray.
    PyObject* (*frame)(PyObject* target);
    // Blends the target's canvas into its frame (releasing the GIL while it
    // blends) and forgets the canvas, so that shapes are blended once.
    // Returns 0, or -1 with a Python error set. Call it with the GIL held.
    int (*blend_shapes)(PyObject* target);
};

} // namespace lumra::in_place
