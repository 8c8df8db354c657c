// Pillow's own drawing surface (a plain ImageDraw.ImageDraw whose methods are
// Pillow's) driven through its core drawing object: for the arguments the
// module passes, what the surface's Python methods do, with the same
// attribute reads, the same calls into the core object and colour helpers in
// the same order, and so the same pixels and errors, without running the
// methods' own Python code for every segment.
//
// Only the releases whose methods this mirrors are recognised; any other
// surface, or a surface whose methods were replaced, is drawn on through its
// methods.
#pragma once

#include "state.hpp"

namespace viz {

// True when `line` (draw.line, as just looked up) is Pillow's own line bound
// to `draw`, an ImageDraw.ImageDraw itself (no subclass).
bool is_pillow_line(const Ctx& c, handle line, handle draw);

// draw.line(xy=xy, fill=fill, width=width) for such a surface.
void pillow_line(const Ctx& c, handle draw, handle xy, handle fill, handle width);

// Notes, as the import's bindings are captured, whether the installed
// Pillow's surface is one this mirrors.
void recognise_pillow_surface(const Ctx& c);

} // namespace viz
