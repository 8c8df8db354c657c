// Whether a call's whole drawing runs the module's own code on plain data.
//
// The general path copies the frame before it looks draw_objects up. When
// nothing a caller could have supplied can run from there to the end of
// drawing, nothing can write into the frame meanwhile either, and the copy
// may be made at any moment in between (on helper threads while this one
// draws, say) with the same result. This decides that, before drawing, from
// the call's arguments, the renderer and the namespaces its drawing reads.
#pragma once

#include "state.hpp"

#include <initializer_list>

namespace viz {

// The namespaces and types the drawing reads, as the import left them.
struct OwnDrawingSnapshot;

// Records them; called once the import has bound everything (overlay.cpp).
void capture_own_drawing(const Ctx& c);
int traverse_own_drawing(const OwnDrawingSnapshot* s, visitproc visit, void* arg);
void free_own_drawing(OwnDrawingSnapshot*& s);

// What a call hands its drawing: the renderer, the records, the switches
// (each read for its truth only; show_label among them too), the trace length
// and reference position (null when the call takes none).
struct DrawingCall {
    handle self;
    handle records;
    handle show_label;
    std::initializer_list<handle> switches;
    handle trace_len_limit;
    handle ref_pos;
};

// True when the call's drawing (look_up and draw of its layer) can run no
// code but the module's own, its sibling modules' and the libraries' as
// bound at import, on plain data: then no caller code can run while it draws.
// False whenever that is not known, which is always safe.
bool drawing_is_the_modules_own(const Ctx& c, const DrawingCall& call);

} // namespace viz
