// Drawing on a surface the module was handed: Pillow's own drawing surface
// (a plain ImageDraw.ImageDraw whose method is Pillow's) is driven through
// its core drawing object, any other surface through its method.
//
// On Pillow's surface the module does, for the arguments it passes, what the
// surface's Python method does: the same attribute reads, the same calls into
// the core object and the colour helpers in the same order, and so the same
// pixels and errors, without running the method's Python code for every
// shape. Only the Pillow releases whose methods this mirrors are recognised.
// One exception, for the same pixels at a bounded cost: an ellipse far larger
// than the image, whose curves all miss the image, becomes a filled rectangle
// over the image or no call at all (see core_ellipse).
#pragma once

#include "state.hpp"

#include <cstdint>

#include <cstddef>

namespace viz {

// draw.line(xy=xy, fill=fill, width=width), `line` being draw.line as just
// looked up.
void draw_line(const Ctx& c, handle line, handle draw, handle xy, handle fill, handle width);

// The polyline through `points` on Pillow's own surface, drawn as one
// draw.line(xy=[p0, p1], fill=fill, width=width) per segment would draw it,
// the same pixels through two core calls at most. True when drawn; false,
// having run nothing and drawn nothing, where the surface, its helpers, the
// colour, the width or a point is not one whose every segment is known to
// go the same way (a colour name or a palette, whose helpers the method
// calls per segment; a point Pillow's core cannot take), and the caller
// must draw segment by segment.
bool draw_polyline(const Ctx& c, handle draw, handle points, handle fill, handle width);

// One point of a polyline, as int coordinates.
struct TracePoint {
    long long x = 0, y = 0;
};

// The same for points held in C (any value; those Pillow's core cannot
// take as they are make it return false having run nothing).
bool draw_polyline(const Ctx& c, handle draw, const TracePoint* points, size_t n, handle fill, handle width);

enum class Shape { rectangle, ellipse };

// draw.rectangle(xy=xy, fill=fill, outline=outline, width=width), or
// draw.ellipse, `method` being that method as just looked up on draw.
void draw_shape(const Ctx& c, Shape shape, handle method, handle draw, handle xy, handle fill, handle outline,
                handle width);

class DrawnRegion;

// Lets the line and rectangle fills on `draw` (Pillow's own surface, just
// made by the module over its own overlay `pixels`, RGBA drawn in RGBA,
// width x height, whose drawing `region` records) write their pixels there
// themselves, as Pillow's core would, for as long as the surface keeps the
// core drawing object it has now.
void allow_own_fills(const Ctx& c, handle draw, DrawnRegion& region, uint8_t* pixels, size_t width, size_t height);

// Notes, as the import's bindings are captured, whether the installed
// Pillow's surface is one this mirrors.
void recognise_pillow_surface(const Ctx& c);

} // namespace viz
