#include "pillow_surface.hpp"

#include <cstdlib>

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
    return getink;
}

handle getink_function(handle bound) { return PyMethod_GET_FUNCTION(bound.ptr()); }

} // namespace

// ImageDraw.line(self, xy, fill=None, width=1, joint=None) with joint None:
//     ink = self._getink(fill)[0]
//     if ink is not None and width != 0:
//         self.draw.draw_lines(xy, ink, width)
void draw_line(const Ctx& c, handle line, handle draw, handle xy, handle fill, handle width) {
    if (!is_pillow_method(c, line, draw, Bound::surface_line)) {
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
    call_method(c.name(Name::draw_lines), {core, xy, ink, width});
}

// ImageDraw.rectangle(self, xy, fill=None, outline=None, width=1), and
// ellipse alike with draw_ellipse:
//     ink, fill_ink = self._getink(outline, fill)
//     if fill_ink is not None:
//         self.draw.draw_rectangle(xy, fill_ink, 1)
//     if ink is not None and ink != fill_ink and width != 0:
//         self.draw.draw_rectangle(xy, ink, 0, width)
void draw_shape(const Ctx& c, Shape shape, handle method, handle draw, handle xy, handle fill, handle outline,
                handle width) {
    Bound own_method = shape == Shape::rectangle ? Bound::surface_rectangle : Bound::surface_ellipse;
    if (!is_pillow_method(c, method, draw, own_method)) {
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
        object core = c.attr(draw, Name::draw);
        call_method(core_method, {core, xy, fill_ink, c.k(Const::one)});
    }
    if (!ink.is_none() && compare(ink, fill_ink, Py_NE) && compare(width, c.k(Const::zero), Py_NE)) {
        object core = c.attr(draw, Name::draw);
        call_method(core_method, {core, xy, ink, c.k(Const::zero), width});
    }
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
