#include "pillow_surface.hpp"

#include "drawn_region.hpp"
#include "ellipse_rows.hpp"
#include "overlay_fills.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace viz {

namespace {

// The Pillow major releases whose ImageDraw.line, rectangle, ellipse and
// _getink read as mirrored below (12.x and 13.x).
constexpr long kFirstKnownMajor = 12;
constexpr long kLastKnownMajor = 13;

bool is_bound_to(handle method, handle self, PyObject* function) {
    PyObject* m = method.ptr();
    return function && PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == function && PyMethod_GET_SELF(m) == self.ptr();
}

// True when `method` (looked up on `draw`) is Pillow's own `function` bound
// to `draw`, an ImageDraw.ImageDraw itself (no subclass).
bool is_pillow_method(const Ctx& c, handle method, handle draw, Bound function) {
    return c.s.bindings_set && c.s.pillow_surface_known &&
           Py_TYPE(draw.ptr()) == reinterpret_cast<PyTypeObject*>(c.bound(Bound::surface_type)) &&
           is_bound_to(method, draw, c.bound(function));
}

bool is_instance(handle o, PyTypeObject* type) {
    int r = PyObject_IsInstance(o.ptr(), reinterpret_cast<PyObject*>(type));
    if (r < 0) raise_current();
    return r != 0;
}

// A global of `function`'s module, as its code reads it: its globals, then
// the builtins, else NameError.
object function_global(handle function, PyObject* key) {
    PyObject* globals = PyFunction_GetGlobals(function.ptr());
    PyObject* v = PyDict_GetItemWithError(globals, key);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        raise_current();
    }
    return borrow(v);
}

// One colour as ImageDraw._getink turns it into ink:
//     if isinstance(ink, str): ink = ImageColor.getcolor(ink, self.mode)
//     if self.palette and isinstance(ink, tuple):
//         ink = self.palette.getcolor(ink, self._image)
//     result = self.draw.draw_ink(ink)
object colour_ink(const Ctx& c, handle draw, handle getink, handle colour) {
    object ink = borrow(colour.ptr());
    if (is_instance(ink, &PyUnicode_Type)) {
        object getcolor = c.attr(function_global(getink, c.name(Name::ImageColor)), Name::getcolor);
        object mode = c.attr(draw, Name::mode);
        ink = call(getcolor, {ink, mode});
    }
    if (truth(c.attr(draw, Name::palette)) && is_instance(ink, &PyTuple_Type)) {
        note_drawn_anywhere(draw); // the palette is handed the image
        object getcolor = c.attr(c.attr(draw, Name::palette), Name::getcolor);
        object image = c.attr(draw, Name::_image);
        ink = call(getcolor, {ink, image});
    }
    object core = c.attr(draw, Name::draw);
    return call_method(c.name(Name::draw_ink), {core, ink});
}

// Pillow's ImageDraw._getink(self, ink, fill), `getink` being the function:
//     result_ink = result_fill = None
//     if ink is None and fill is None:
//         if self.fill: result_fill = self.ink
//         else: result_ink = self.ink
//     else:
//         if ink is not None: result_ink = <colour_ink(ink)>
//         if fill is not None: result_fill = <colour_ink(fill)>
void pillow_getink(const Ctx& c, handle draw, handle getink, handle ink, handle fill, object& result_ink,
                   object& result_fill) {
    result_ink = result_fill = borrow(Py_None);
    if (ink.is_none() && fill.is_none()) {
        if (truth(c.attr(draw, Name::fill)))
            result_fill = c.attr(draw, Name::ink);
        else
            result_ink = c.attr(draw, Name::ink);
        return;
    }
    if (!ink.is_none()) result_ink = colour_ink(c, draw, getink, ink);
    if (!fill.is_none()) result_fill = colour_ink(c, draw, getink, fill);
}

// self._getink, looked up on the surface: Pillow's own is mirrored, any
// other is called. Null when it is Pillow's.
object replaced_getink(const Ctx& c, handle draw, object& getink) {
    getink = c.attr(draw, Name::_getink);
    if (is_bound_to(getink, draw, c.bound(Bound::surface_getink))) return object();
    note_drawn_anywhere(draw);
    return getink;
}

handle getink_function(handle bound) { return PyMethod_GET_FUNCTION(bound.ptr()); }

// An exact int within C's int, as Pillow's core reads a coordinate or width.
bool exact_int(PyObject* v, long long& out) { return exact_long_long(v, out) && out >= INT_MIN && out <= INT_MAX; }

// One coordinate as Pillow's path flattening reads it: a float as it is, an
// int of the flat form through a C float (exact up to 2^24 only), an int of
// a pair through a double.
bool path_value(PyObject* v, bool in_pair, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return std::isfinite(out);
    }
    long long i = 0;
    if (!exact_int(v, i)) return false;
    out = in_pair ? static_cast<double>(i) : static_cast<double>(static_cast<float>(i));
    return true;
}

// (x0, y0, x1, y1) as the core's draw_ellipse hands them to its rasteriser,
// from four exact numbers or two pairs of them: in order (else Pillow
// raises) and cut to C ints.
bool ellipse_box(handle xy, long long box[4]) {
    PyObject* seq = xy.ptr();
    if (!PyTuple_CheckExact(seq) && !PyList_CheckExact(seq)) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    double d[4];
    if (n == 4) {
        for (Py_ssize_t i = 0; i < 4; ++i)
            if (!path_value(PySequence_Fast_GET_ITEM(seq, i), false, d[i])) return false;
    } else if (n == 2) {
        for (Py_ssize_t i = 0; i < 2; ++i) {
            PyObject* pair = PySequence_Fast_GET_ITEM(seq, i);
            if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
                !path_value(PyTuple_GET_ITEM(pair, 0), true, d[2 * i]) ||
                !path_value(PyTuple_GET_ITEM(pair, 1), true, d[2 * i + 1]))
                return false;
        }
    } else {
        return false;
    }
    if (d[2] < d[0] || d[3] < d[1]) return false;
    for (int i = 0; i < 4; ++i) {
        if (!(d[i] > static_cast<double>(INT_MIN) - 1 && d[i] < static_cast<double>(INT_MAX) + 1)) return false;
        box[i] = static_cast<long long>(std::trunc(d[i]));
    }
    return true;
}

// What one core draw_ellipse call paints of an image it dwarfs.
enum class Cover { unknown, nothing, everything };

// Ellipses whose box is this many times the image's larger side are checked
// against the image before Pillow is asked to draw them: Pillow's ellipse
// costs the rows of the whole ellipse, however few reach the image.
constexpr long long kDwarfFactor = 4;
// Pillow traces the curve to within a pixel; the image, grown by this many
// pixels on every side, must lie wholly on one side of each curve.
constexpr long long kMarginPixels = 4;

// An axis-aligned ellipse in Pillow's doubled grid (X = 2x - (x0 + x1),
// Y = 2y - (y0 + y1)) with semi-axes a and b, against the rectangle
// [lo_x, hi_x] x [lo_y, hi_y] of that grid.
struct DoubledEllipse {
    long double a, b;

    long double value(long double X, long double Y) const { return (X / a) * (X / a) + (Y / b) * (Y / b); }

    // Every point of the rectangle strictly inside: its corners are (the
    // ellipse is convex).
    bool holds(long double lo_x, long double hi_x, long double lo_y, long double hi_y) const {
        if (a <= 0 || b <= 0) return false;
        constexpr long double limit = 1.0L - 1e-12L;
        return value(lo_x, lo_y) < limit && value(hi_x, lo_y) < limit && value(lo_x, hi_y) < limit &&
               value(hi_x, hi_y) < limit;
    }

    // No point of the rectangle inside: its point nearest the centre (in the
    // ellipse's own scale) is outside. The ellipse is grown by one unit so
    // a flat one keeps a width.
    bool misses(long double lo_x, long double hi_x, long double lo_y, long double hi_y) const {
        DoubledEllipse grown{a + 1, b + 1};
        long double nx = std::clamp(0.0L, lo_x, hi_x), ny = std::clamp(0.0L, lo_y, hi_y);
        return grown.value(nx, ny) > 1.0L + 1e-12L;
    }
};

// Pillow's ellipse rasteriser paints, row by row, the pixels between an
// inner curve (its box shrunk by width - 1 on each side; none when filled or
// when that box is empty) and the outer one, each pixel once. Where the
// image lies wholly inside that region, the call paints every pixel of the
// image once, as a filled rectangle over it does; where wholly outside, it
// paints none. Anything else, or arguments Pillow would read otherwise
// (floats, ints past C's, a surface or core not Pillow's), is unknown.
// The arguments of a call that ellipse_cover found to dwarf the image.
struct DwarfingEllipse {
    bool known = false;
    long long box[4] = {0, 0, 0, 0};
    long long width = 0; // the outline's; 0 when filling
};

Cover ellipse_cover(handle draw, handle core, handle xy, bool fill, handle width, long long image_size[2],
                    DwarfingEllipse& dwarfing) {
    PyTypeObject* core_type = Py_TYPE(core.ptr());
    if ((core_type->tp_flags & Py_TPFLAGS_HEAPTYPE) || std::strcmp(core_type->tp_name, "ImagingDraw") != 0)
        return Cover::unknown;
    long long box[4];
    if (!ellipse_box(xy, box)) return Cover::unknown;
    const long long a = box[2] - box[0], b = box[3] - box[1];
    if (a < 0 || b < 0 || a > INT_MAX || b > INT_MAX) return Cover::unknown;
    long long w = 0;
    if (fill) {
        if (a + b > INT_MAX) return Cover::unknown;
    } else if (!exact_int(width.ptr(), w) || w < 1 || w > (1LL << 30)) {
        return Cover::unknown;
    }

    object im = nb::steal(PyObject_GetAttrString(draw.ptr(), "im"));
    object size = nb::steal(im ? PyObject_GetAttrString(im.ptr(), "size") : nullptr);
    if (!size) {
        PyErr_Clear();
        return Cover::unknown;
    }
    if (!PyTuple_CheckExact(size.ptr()) || PyTuple_GET_SIZE(size.ptr()) != 2 ||
        !exact_int(PyTuple_GET_ITEM(size.ptr(), 0), image_size[0]) ||
        !exact_int(PyTuple_GET_ITEM(size.ptr(), 1), image_size[1]) || image_size[0] < 0 || image_size[1] < 0)
        return Cover::unknown;
    const long long image_w = image_size[0], image_h = image_size[1];
    if (std::max(a, b) + 1 <= kDwarfFactor * std::max(image_w, image_h)) return Cover::unknown;
    if (image_w == 0 || image_h == 0) return Cover::nothing;
    dwarfing.known = true;
    std::copy(box, box + 4, dwarfing.box);
    dwarfing.width = w;

    // The image grown by the margin, in the doubled grid.
    const long double lo_x = 2.0L * (-kMarginPixels) - (box[0] + box[2]);
    const long double hi_x = 2.0L * (image_w - 1 + kMarginPixels) - (box[0] + box[2]);
    const long double lo_y = 2.0L * (-kMarginPixels) - (box[1] + box[3]);
    const long double hi_y = 2.0L * (image_h - 1 + kMarginPixels) - (box[1] + box[3]);

    const DoubledEllipse outer{static_cast<long double>(a), static_cast<long double>(b)};
    if (outer.misses(lo_x, hi_x, lo_y, hi_y)) return Cover::nothing;
    const long long inner_a = a - 2 * (w - 1), inner_b = b - 2 * (w - 1);
    const bool holed = !fill && inner_a >= 0 && inner_b >= 0;
    if (!holed) return outer.holds(lo_x, hi_x, lo_y, hi_y) ? Cover::everything : Cover::unknown;
    const DoubledEllipse inner{static_cast<long double>(inner_a), static_cast<long double>(inner_b)};
    if (inner.holds(lo_x, hi_x, lo_y, hi_y)) return Cover::nothing;
    if (outer.holds(lo_x, hi_x, lo_y, hi_y) && inner.misses(lo_x, hi_x, lo_y, hi_y)) return Cover::everything;
    return Cover::unknown;
}

// The rows of the image that a circle's or a nearly round ellipse's core
// draw_ellipse call paints, each span as Pillow's rasteriser paints it (see
// ellipse_rows.hpp), through one filled one-row rectangle per span inside
// the image: the image's rows, not the curve's. False, having drawn
// nothing, for an ellipse that is not a circle and that Pillow's walk draws
// exactly (it is left to draw it) or that is far out of round.
//
// Past a diameter of about 1.3 million pixels Pillow's own walk overflows
// its 64-bit products (a^2 (x^2 + y^2 - a^2) for a circle) and strays from
// the curve; these rows are the true shape's by the same nearest-point
// rule, which is what Pillow draws wherever its arithmetic holds.
bool draw_ellipse_rows(const Ctx& c, handle core, handle ink, const DwarfingEllipse& e, const long long image_size[2]) {
    const long long a = e.box[2] - e.box[0], b = e.box[3] - e.box[1];
    if (a != b && (std::max(a, b) <= ellipse_rows::kPillowExactDiameter || 8 * std::llabs(a - b) > std::min(a, b)))
        return false;
    using ellipse_rows::quarter_row;
    // Pillow fills by drawing an outline as wide as a + b: no inner curve;
    // nor is there one when the outline is wider than half of either axis.
    const long long inner_a = a - 2 * (e.width - 1), inner_b = b - 2 * (e.width - 1);
    const bool holed = e.width != 0 && inner_a >= 0 && inner_b >= 0;
    const long long leftmost = a % 2;
    const long long image_w = image_size[0], image_h = image_size[1];
    auto paint = [&](long long py, long long from, long long to) { // doubled x, from <= to
        long long x0 = e.box[0] + (from + a) / 2, x1 = e.box[0] + (to + a) / 2;
        x0 = std::max(x0, 0LL);
        x1 = std::min(x1, image_w - 1);
        if (x0 > x1) return;
        object row = own(PyLong_FromLongLong(py));
        object span = list_of({tuple2(own(PyLong_FromLongLong(x0)), row), tuple2(own(PyLong_FromLongLong(x1)), row)});
        call_method(c.name(Name::draw_rectangle), {core, span, ink, c.k(Const::one)});
    };
    for (long long py = 0; py < image_h; ++py) {
        const long long Y = 2 * (py - e.box[1]) - b;
        const long long y = Y < 0 ? -Y : Y;
        if (y > b) continue;
        const long long r = quarter_row(a, b, y).right;
        const long long l = holed && y <= inner_b ? quarter_row(inner_a, inner_b, y).left : leftmost;
        // Pillow's halves of a row: the right one leaves out the centre
        // column (x = 0) the left one has.
        if (l > 0 || l < r) paint(py, l == 0 ? 2 : l, r);
        paint(py, -r, -l);
    }
    return true;
}

// self.draw.draw_ellipse(xy, ink, 1) when filling, else
// self.draw.draw_ellipse(xy, ink, 0, width); on an image the ellipse dwarfs,
// the same pixels at the cost of the image's.
void core_ellipse(const Ctx& c, handle draw, handle xy, handle ink, bool fill, handle width) {
    object core = c.attr(draw, Name::draw);
    long long image_size[2] = {0, 0};
    DwarfingEllipse dwarfing;
    switch (ellipse_cover(draw, core, xy, fill, width, image_size, dwarfing)) {
    case Cover::nothing: return;
    case Cover::everything: {
        object whole_image =
            list_of({tuple2(c.k(Const::zero), c.k(Const::zero)),
                     tuple2(own(PyLong_FromLongLong(image_size[0] - 1)), own(PyLong_FromLongLong(image_size[1] - 1)))});
        call_method(c.name(Name::draw_rectangle), {core, whole_image, ink, c.k(Const::one)});
        return;
    }
    case Cover::unknown:
        if (dwarfing.known && draw_ellipse_rows(c, core, ink, dwarfing, image_size)) return;
        break;
    }
    if (fill)
        call_method(c.name(Name::draw_ellipse), {core, xy, ink, c.k(Const::one)});
    else
        call_method(c.name(Name::draw_ellipse), {core, xy, ink, c.k(Const::zero), width});
}

// Filled rectangles and ellipses stay inside their box: one pixel more on
// every side covers Pillow's truncation of float coordinates.
constexpr double kShapeReach = 2;

// A line `width` pixels wide strays from its points by half of that, plus
// the pixel its ends and rounding may add.
void note_line(handle draw, handle xy, handle width) {
    if (!recording_drawing_on(draw)) return;
    long long w = 0;
    if (!exact_int(width.ptr(), w)) return note_drawn_anywhere(draw);
    note_drawn_along(draw, xy, static_cast<double>(std::max(w, 1LL)) / 2 + 2);
}

// Pillow's own core drawing object (the type of Image.core.draw's result),
// whose methods run no Python code.
bool is_pillow_core(handle core) {
    PyTypeObject* type = Py_TYPE(core.ptr());
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) && std::strcmp(type->tp_name, "ImagingDraw") == 0;
}

// --- shapes far beyond the image ---------------------------------------------------
//
// Pillow's thin line and its outline's columns visit every pixel of the line,
// inside the image or not. Where a shape reaches far beyond the image, the
// module hands Pillow's core only what it would write inside the image: the
// very pixels, each as often, computed here from the same arithmetic.

// Pillow's core reads an int coordinate as a C float (then a C int): an int
// below 2**30 in magnitude as the core ends up with it, so that a difference
// of two stays within C's int, as Pillow computes it.
bool core_coordinate(PyObject* v, long long& out) {
    long long value = 0;
    if (!exact_long_long(v, value) || value <= -(1LL << 30) || value >= (1LL << 30)) return false;
    out = static_cast<long long>(static_cast<float>(value));
    return true;
}

// The width and height of the surface's image, read as its methods read them.
bool image_size_of(handle draw, long long& width, long long& height) {
    object im = nb::steal(PyObject_GetAttrString(draw.ptr(), "im"));
    object size = nb::steal(im ? PyObject_GetAttrString(im.ptr(), "size") : nullptr);
    if (!size) {
        PyErr_Clear();
        return false;
    }
    return PyTuple_CheckExact(size.ptr()) && PyTuple_GET_SIZE(size.ptr()) == 2 &&
           exact_int(PyTuple_GET_ITEM(size.ptr(), 0), width) && exact_int(PyTuple_GET_ITEM(size.ptr(), 1), height) &&
           width >= 0 && height >= 0;
}

struct Pixel {
    long long x, y;
};

// The pixels inside a width x height image that Pillow's one-pixel line from
// (x0, y0) to (x1, y1) writes: n = max(|dx|, |dy|) steps from the start along
// the major axis (x where |dx| > |dy|, else y), the end left out; at step i
// the minor axis has moved by floor((2 * dminor * i + dmajor) / (2 * dmajor)),
// which is where its Bresenham error term moves it (12.x and 13.x alike; 13.x
// draws a level line as one span, the same pixels). Only the steps whose
// major coordinate lies inside the image are visited.
void visible_line_pixels(long long x0, long long y0, long long x1, long long y1, long long width, long long height,
                         std::vector<Pixel>& out) {
    long long dx = x1 - x0, dy = y1 - y0;
    const long long xs = dx < 0 ? -1 : 1, ys = dy < 0 ? -1 : 1;
    dx = dx < 0 ? -dx : dx;
    dy = dy < 0 ? -dy : dy;
    const bool x_major = dx > dy;
    const long long n = x_major ? dx : dy;
    if (n == 0) return;
    const long long d_major = n, d_minor = x_major ? dy : dx;
    const long long major0 = x_major ? x0 : y0, major_step = x_major ? xs : ys, major_size = x_major ? width : height;
    const long long minor0 = x_major ? y0 : x0, minor_step = x_major ? ys : xs, minor_size = x_major ? height : width;
    long long first = major_step > 0 ? -major0 : major0 - (major_size - 1);
    long long last = major_step > 0 ? major_size - 1 - major0 : major0;
    first = std::max(first, 0LL);
    last = std::min(last, n - 1);
    for (long long i = first; i <= last; ++i) {
        const long long minor = minor0 + minor_step * ((2 * d_minor * i + d_major) / (2 * d_major));
        if (minor < 0 || minor >= minor_size) continue;
        const long long major = major0 + major_step * i;
        out.push_back(x_major ? Pixel{major, minor} : Pixel{minor, major});
    }
}

void add_if_inside(long long x, long long y, long long width, long long height, std::vector<Pixel>& out) {
    if (x >= 0 && x < width && y >= 0 && y < height) out.push_back({x, y});
}

// A segment this much longer than the image's larger side is drawn from its
// visible pixels; shorter ones cost Pillow no more than the image.
constexpr long long kFarFactor = 4;

// Pillow's core drawing `pixels`, each once, in the ink: draw_points with a
// buffer of float pairs (exact for any pixel of an image).
void core_points(const Ctx& c, handle core, const std::vector<Pixel>& pixels, handle ink) {
    if (pixels.empty()) return;
    std::vector<float> xy;
    xy.reserve(2 * pixels.size());
    for (const Pixel& p : pixels) {
        xy.push_back(static_cast<float>(p.x));
        xy.push_back(static_cast<float>(p.y));
    }
    object buffer = own(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(xy.data()),
                                                  static_cast<Py_ssize_t>(xy.size() * sizeof(float))));
    call_method(c.name(Name::draw_points), {core, buffer, ink});
}

// draw_lines(points, ink, 1) writes each segment's line without its end,
// then the last point. Where a segment reaches far beyond the image, the
// same writes inside the image, as points; true when drawn so. `points` are
// exact tuples of two or more items, as the callers checked.
bool thin_lines_clipped(const Ctx& c, handle draw, handle core, handle points, handle ink) {
    PyObject* list = points.ptr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list);
    if (n < 2) return false;
    long long width = 0, height = 0;
    if (!image_size_of(draw, width, height)) return false;
    std::vector<Pixel> ends(static_cast<size_t>(n));
    bool far = false;
    const long long reach = kFarFactor * std::max(width, height);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PySequence_Fast_GET_ITEM(list, i);
        if (!PyTuple_CheckExact(p) || PyTuple_GET_SIZE(p) < 2 || !core_coordinate(PyTuple_GET_ITEM(p, 0), ends[i].x) ||
            !core_coordinate(PyTuple_GET_ITEM(p, 1), ends[i].y))
            return false;
        if (i > 0) {
            long long dx = ends[i].x - ends[i - 1].x, dy = ends[i].y - ends[i - 1].y;
            dx = dx < 0 ? -dx : dx;
            dy = dy < 0 ? -dy : dy;
            // Pillow doubles both for a slanted line: past C's int, its own
            // stepping is not this arithmetic, and the segment is left to it.
            if (dx != 0 && dy != 0 && std::max(dx, dy) >= (1LL << 30)) return false;
            far = far || std::max(dx, dy) > reach;
        }
    }
    if (!far) return false;
    std::vector<Pixel> pixels;
    for (size_t i = 1; i < ends.size(); ++i)
        visible_line_pixels(ends[i - 1].x, ends[i - 1].y, ends[i].x, ends[i].y, width, height, pixels);
    add_if_inside(ends.back().x, ends.back().y, width, height, pixels);
    core_points(c, core, pixels, ink);
    return true;
}

// Pillow's outline of width w (rows y0 + i and y1 - i, columns x0 + i and
// x1 - i from row y0 + w towards y1 - w + 1, for i < w) writes inside the
// image the same pixels, as often, when each coordinate is clamped to
// [-w - 1, W + w]: every row or column a clamp moves lies outside the image
// before and after, and the columns' rows keep their visible part. The
// clamped box, or null where nothing is clamped or the box is not plain.
object clamped_outline_box(handle draw, handle xy, handle width) {
    long long w = 0, image_w = 0, image_h = 0, v[4];
    if (!exact_int(width.ptr(), w) || w < 1 || w > (1LL << 20)) return object();
    PyObject* seq = xy.ptr();
    if (!PyList_CheckExact(seq) || PyList_GET_SIZE(seq) != 2) return object();
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* pair = PyList_GET_ITEM(seq, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !core_coordinate(PyTuple_GET_ITEM(pair, 0), v[2 * i]) ||
            !core_coordinate(PyTuple_GET_ITEM(pair, 1), v[2 * i + 1]))
            return object();
    }
    // A box out of order is Pillow's ValueError, as it is.
    if (v[2] < v[0] || v[3] < v[1] || !image_size_of(draw, image_w, image_h)) return object();
    bool moved = false;
    for (int i = 0; i < 4; ++i) {
        const long long size = i % 2 ? image_h : image_w;
        const long long clamped = std::clamp(v[i], -w - 1, size + w);
        moved = moved || clamped != v[i];
        v[i] = clamped;
    }
    if (!moved) return object();
    auto number = [](long long value) { return own(PyLong_FromLongLong(value)); };
    return list_of({tuple2(number(v[0]), number(v[1])), tuple2(number(v[2]), number(v[3]))});
}

// --- fills written into the module's own overlay ----------------------------------
//
// On the overlay the module made, Pillow's core would write the ink into
// the module's own buffer: the fills of overlay_fills.hpp write the same
// pixels there directly, for plain arguments (anything else goes to the
// core as before).

// Test builds count the fills written here, so that tests can tell that
// their scenes take this way.
void count_own_fill() {
#if defined(VIZ_CHECK_DRAWN_REGIONS)
    PyObject* taken = PySys_GetObject("_viz_own_fills"); // borrowed
    object count = own(PyLong_FromLong(taken && PyLong_Check(taken) ? PyLong_AsLong(taken) + 1 : 1));
    check(PySys_SetObject("_viz_own_fills", count.ptr()));
#endif
}

// The ink as the core parses it ("i"), as the four bytes it writes.
bool plain_ink(handle ink, uint32_t& out) {
    long long v = 0;
    if (!exact_int(ink.ptr(), v)) return false;
    const auto value = static_cast<int32_t>(v);
    std::memcpy(&out, &value, sizeof out);
    return true;
}

// A coordinate of a pair as the core reads it ("dd", then a C int).
bool pair_coordinate(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
    } else {
        long long i = 0;
        if (!exact_long_long(v, i) || !fills::coordinate_within_limits(i)) return false;
        out = static_cast<double>(i);
    }
    return out > -static_cast<double>(fills::kCoordinateLimit) && out < static_cast<double>(fills::kCoordinateLimit);
}

// draw_rectangle(xy, ink, 1) (width 0) or draw_rectangle(xy, ink, 0, width)
// written into the overlay; false, having written nothing, where the
// surface is not over it or an argument is not plain (the core then draws
// or raises). `xy` must be two exact (x, y) tuples, in order.
bool own_rectangle(handle draw, handle core, handle xy, handle ink, handle width) {
    const fills::RgbaImage* pixels = own_pixels(draw, core);
    if (!pixels) return false;
    uint32_t value = 0;
    long long w = 0;
    if (!plain_ink(ink, value)) return false;
    if (width && (!exact_int(width.ptr(), w) || w < 1 || w > fills::kWidthLimit)) return false;
    PyObject* seq = xy.ptr();
    if ((!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) || PySequence_Fast_GET_SIZE(seq) != 2) return false;
    double d[4];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* pair = PySequence_Fast_GET_ITEM(seq, i);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2 ||
            !pair_coordinate(PyTuple_GET_ITEM(pair, 0), d[2 * i]) ||
            !pair_coordinate(PyTuple_GET_ITEM(pair, 1), d[2 * i + 1]))
            return false;
    }
    if (d[2] < d[0] || d[3] < d[1]) return false; // the core's ValueError
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = static_cast<int>(d[i]); // truncates, as the core's (int) does
    if (width)
        fills::rectangle_outline(*pixels, v[0], v[1], v[2], v[3], value, static_cast<int>(w));
    else
        fills::rectangle_fill(*pixels, v[0], v[1], v[2], v[3], value);
    count_own_fill();
    return true;
}

// draw_lines(points, ink, width) for width != 1, or for width 1 together
// with the points between segments (as draw_polyline draws it), written
// into the overlay; false, having written nothing, as own_rectangle.
bool own_polyline(handle draw, handle core, const TracePoint* points, size_t n, handle ink, long long width) {
    const fills::RgbaImage* pixels = own_pixels(draw, core);
    uint32_t value = 0;
    if (!pixels || !plain_ink(ink, value) || width < 0 || width > fills::kWidthLimit) return false;
    for (size_t i = 0; i < n; ++i)
        if (!fills::coordinate_within_limits(points[i].x) || !fills::coordinate_within_limits(points[i].y))
            return false;
    for (size_t i = 1; i < n; ++i) {
        const int x0 = static_cast<int>(points[i - 1].x), y0 = static_cast<int>(points[i - 1].y);
        const int x1 = static_cast<int>(points[i].x), y1 = static_cast<int>(points[i].y);
        if (width == 1) {
            fills::thin_line(*pixels, x0, y0, x1, y1, value);
            fills::point(*pixels, x1, y1, value);
        } else {
            fills::wide_line(*pixels, x0, y0, x1, y1, value, static_cast<int>(width));
        }
    }
    count_own_fill();
    return true;
}

} // namespace

// ImageDraw.line(self, xy, fill=None, width=1, joint=None) with joint None:
//     ink = self._getink(fill)[0]
//     if ink is not None and width != 0:
//         self.draw.draw_lines(xy, ink, width)
void draw_line(const Ctx& c, handle line, handle draw, handle xy, handle fill, handle width) {
    if (!is_pillow_method(c, line, draw, Bound::surface_line)) {
        note_drawn_anywhere(draw);
        call_site<LineCall>(c, line, {.xy = xy, .fill = fill, .width = width});
        return;
    }
    object getink, ink, unused;
    if (object other = replaced_getink(c, draw, getink))
        ink = get_item(call(other, {fill}), c.k(Const::zero));
    else
        pillow_getink(c, draw, getink_function(getink), fill, handle(Py_None), ink, unused);
    if (ink.is_none() || !compare(width, c.k(Const::zero), Py_NE)) return;
    object core = c.attr(draw, Name::draw);
    note_line(draw, xy, width);
    long long line_width = 0;
    if (exact_int(width.ptr(), line_width) && line_width == 1 && is_pillow_core(core) &&
        (PyList_CheckExact(xy.ptr()) || PyTuple_CheckExact(xy.ptr())) && thin_lines_clipped(c, draw, core, xy, ink))
        return;
    call_method(c.name(Name::draw_lines), {core, xy, ink, width});
}

namespace {

// A point the core reads as it is: an exact tuple whose first two items are
// exact ints within C's int.
bool plain_point(PyObject* p) {
    long long unused = 0;
    return PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) >= 2 && exact_int(PyTuple_GET_ITEM(p, 0), unused) &&
           exact_int(PyTuple_GET_ITEM(p, 1), unused);
}

} // namespace

// Segment by segment, ImageDraw.line would read the same surface attributes
// and compute the same ink for every segment: a colour tuple or int goes
// through no helper but the core's draw_ink when the surface has no palette,
// and nothing runs between segments that could change what they read. The
// core's draw_lines then draws the segments of one call in order, each as a
// segment of its own call would be drawn:
// - width 2 and more: each segment as a wide line, and nothing else, so one
//   call with every point is the very same sequence of pixel writes;
// - width 1: each segment without its end pixel, then the call's last
//   point, so one call leaves out the end pixels of all segments but the
//   last. Drawing them as points puts back exactly the pixel writes the
//   per-segment calls make. Every write of the trace applies the same ink
//   the same way (overwriting, or blending an RGBA ink onto RGB), so the
//   result depends only on how often each pixel is written, not on the order.
// Negative widths, which Pillow's releases draw one way or the other, are
// left to the per-segment calls; width 0 draws nothing.
bool draw_polyline(const Ctx& c, handle draw, handle points, handle fill, handle width) {
    PyObject* list = points.ptr();
    if (!PyList_CheckExact(list)) return false;
    // The points are read before anything is allocated, so that nothing a
    // collection runs can change them under the loop.
    const Py_ssize_t n = PyList_GET_SIZE(list);
    std::vector<TracePoint> values(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = PyList_GET_ITEM(list, i);
        if (!plain_point(p)) return false;
        values[static_cast<size_t>(i)] = {PyLong_AsLongLong(PyTuple_GET_ITEM(p, 0)),
                                          PyLong_AsLongLong(PyTuple_GET_ITEM(p, 1))};
    }
    return draw_polyline(c, draw, values.data(), values.size(), fill, width);
}

namespace {

// Coordinates a C float holds exactly: Pillow's path reads a buffer of
// float pairs as the same doubles a list of these ints gives it.
constexpr long long kFloatExact = 1LL << 24;

bool float_exact(const TracePoint* points, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (std::llabs(points[i].x) > kFloatExact || std::llabs(points[i].y) > kFloatExact) return false;
    return true;
}

object point_pair(const TracePoint& p) { return tuple2(own(PyLong_FromLongLong(p.x)), own(PyLong_FromLongLong(p.y))); }

// [(x0, y0), (x1, y1), ...] of points[from, to)
object pair_list(const TracePoint* points, size_t from, size_t to) {
    object xy = own(PyList_New(static_cast<Py_ssize_t>(to - from)));
    for (size_t i = from; i < to; ++i)
        PyList_SET_ITEM(xy.ptr(), static_cast<Py_ssize_t>(i - from), point_pair(points[i]).release().ptr());
    return xy;
}

// The points as a buffer of float pairs, as Pillow's path reads one.
object float_pairs(const TracePoint* points, size_t n) {
    object buffer = own(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(2 * n * sizeof(float))));
    auto* out = reinterpret_cast<float*>(PyBytes_AS_STRING(buffer.ptr()));
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = static_cast<float>(points[i].x);
        out[2 * i + 1] = static_cast<float>(points[i].y);
    }
    return buffer;
}

// What a line through the points, `width` pixels wide, may touch (note_line).
void note_polyline(handle draw, const TracePoint* points, size_t n, long long width) {
    if (!recording_drawing_on(draw)) return;
    thread_local std::vector<double> xy;
    xy.clear();
    for (size_t i = 0; i < n; ++i) {
        xy.push_back(static_cast<double>(points[i].x));
        xy.push_back(static_cast<double>(points[i].y));
    }
    note_drawn_along(draw, xy, static_cast<double>(std::max(width, 1LL)) / 2 + 2);
}

} // namespace

bool draw_polyline(const Ctx& c, handle draw, const TracePoint* points, size_t n, handle fill, handle width) {
    if (!c.s.bindings_set || !c.s.pillow_surface_known ||
        Py_TYPE(draw.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::surface_type)))
        return false;
    PyObject* colour = fill.ptr();
    long long line_width = 0;
    if (!(PyTuple_CheckExact(colour) || PyLong_CheckExact(colour)) || !exact_int(width.ptr(), line_width) ||
        line_width < 0)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (points[i].x < INT_MIN || points[i].x > INT_MAX || points[i].y < INT_MIN || points[i].y > INT_MAX)
            return false;
    // Fewer than two points make no segment, and the method is never called.
    if (n < 2) return true;

    // What the first segment's call reads, in its order (so a missing
    // attribute fails as it would there).
    object line = c.attr(draw, Name::line);
    if (!is_bound_to(line, draw, c.bound(Bound::surface_line))) return false;
    object getink;
    if (replaced_getink(c, draw, getink)) return false;
    if (!c.attr(draw, Name::palette).is_none()) return false;
    object core = c.attr(draw, Name::draw);
    if (!is_pillow_core(core)) return false;

    object ink = call_method(c.name(Name::draw_ink), {core, fill});
    if (line_width == 0) return true;
    note_polyline(draw, points, n, line_width); // the joints drawn below lie on the segments
    if (own_polyline(draw, core, points, n, ink, line_width)) return true;
    if (line_width != 1) {
        // A wide line's segments read nothing but their two ends.
        object xy = float_exact(points, n) ? float_pairs(points, n) : pair_list(points, 0, n);
        call_method(c.name(Name::draw_lines), {core, xy, ink, width});
        return true;
    }
    object xy = pair_list(points, 0, n);
    if (!thin_lines_clipped(c, draw, core, xy, ink)) call_method(c.name(Name::draw_lines), {core, xy, ink, width});
    if (n > 2) call_method(c.name(Name::draw_points), {core, pair_list(points, 1, n - 1), ink});
    return true;
}

// ImageDraw.rectangle(self, xy, fill=None, outline=None, width=1), and
// ellipse alike with draw_ellipse:
//     ink, fill_ink = self._getink(outline, fill)
//     if fill_ink is not None:
//         self.draw.draw_rectangle(xy, fill_ink, 1)
//     if ink is not None and ink != fill_ink and width != 0:
//         self.draw.draw_rectangle(xy, ink, 0, width)
// An ellipse's core calls go through core_ellipse.
void draw_shape(const Ctx& c, Shape shape, handle method, handle draw, handle xy, handle fill, handle outline,
                handle width) {
    Bound own_method = shape == Shape::rectangle ? Bound::surface_rectangle : Bound::surface_ellipse;
    if (!is_pillow_method(c, method, draw, own_method)) {
        note_drawn_anywhere(draw);
        call_site<ShapeCall>(c, method, {.xy = xy, .fill = fill, .outline = outline, .width = width});
        return;
    }
    PyObject* core_method = c.name(shape == Shape::rectangle ? Name::draw_rectangle : Name::draw_ellipse);
    object getink, ink, fill_ink;
    if (object other = replaced_getink(c, draw, getink)) {
        object inks[2];
        unpack(call(other, {outline, fill}), inks);
        ink = std::move(inks[0]);
        fill_ink = std::move(inks[1]);
    } else {
        pillow_getink(c, draw, getink_function(getink), outline, fill, ink, fill_ink);
    }
    if (!fill_ink.is_none()) {
        note_drawn_around(draw, xy, kShapeReach);
        if (shape == Shape::ellipse) {
            core_ellipse(c, draw, xy, fill_ink, true, width);
        } else {
            object core = c.attr(draw, Name::draw);
            if (!own_rectangle(draw, core, xy, fill_ink, handle()))
                call_method(core_method, {core, xy, fill_ink, c.k(Const::one)});
        }
    }
    if (!ink.is_none() && compare(ink, fill_ink, Py_NE) && compare(width, c.k(Const::zero), Py_NE)) {
        if (shape == Shape::ellipse) {
            note_drawn_around(draw, xy, kShapeReach);
            core_ellipse(c, draw, xy, ink, false, width);
        } else {
            note_drawn_outline(draw, xy, width);
            object core = c.attr(draw, Name::draw);
            if (own_rectangle(draw, core, xy, ink, width)) return;
            object clamped = is_pillow_core(core) ? clamped_outline_box(draw, xy, width) : object();
            call_method(core_method, {core, clamped ? handle(clamped) : xy, ink, c.k(Const::zero), width});
        }
    }
}

void allow_own_fills(const Ctx& c, handle draw, DrawnRegion& region, uint8_t* pixels, size_t width, size_t height) {
#if defined(__x86_64__) || defined(_M_X64)
    // Where Pillow's build, as ours, computes the polygon fill's floats one
    // rounding at a time (x86-64's baseline has no fused multiply-add).
    if (!c.s.bindings_set || !c.s.pillow_surface_known ||
        Py_TYPE(draw.ptr()) != reinterpret_cast<PyTypeObject*>(c.bound(Bound::surface_type)))
        return;
    // The core object Pillow's ImageDraw.__init__ just stored, read from the
    // instance's dict so that no descriptor runs.
    object dict = nb::steal(PyObject_GenericGetDict(draw.ptr(), nullptr));
    if (!dict) {
        PyErr_Clear();
        return;
    }
    PyObject* core = PyDict_GetItemWithError(dict.ptr(), c.name(Name::draw));
    if (!core) {
        PyErr_Clear();
        return;
    }
    if (!is_pillow_core(handle(core)) || width > static_cast<size_t>(INT_MAX) || height > static_cast<size_t>(INT_MAX))
        return;
    region.set_own_pixels(handle(core),
                          fills::RgbaImage{pixels, static_cast<long long>(width), static_cast<long long>(height)});
#else
    (void)c, (void)draw, (void)region, (void)pixels, (void)width, (void)height;
#endif
}

void recognise_pillow_surface(const Ctx& c) {
    c.s.pillow_surface_known = false;
    object version = nb::steal(PyObject_GetAttr(c.bound(Bound::image), c.name(Name::__version__)));
    const char* text = version && PyUnicode_Check(version.ptr()) ? PyUnicode_AsUTF8(version.ptr()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return;
    }
    char* end = nullptr;
    long major = std::strtol(text, &end, 10);
    c.s.pillow_surface_known = end != text && *end == '.' && major >= kFirstKnownMajor && major <= kLastKnownMajor &&
                               PyFunction_Check(c.bound(Bound::surface_getink));
}

} // namespace viz
