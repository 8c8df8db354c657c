#include "pillow_surface.hpp"

#include <cstdlib>

namespace viz {

namespace {

// The Pillow major releases whose ImageDraw.line and ImageDraw._getink read
// as mirrored below (12.x and 13.x).
constexpr long kFirstKnownMajor = 12;
constexpr long kLastKnownMajor = 13;

bool is_bound_to(handle method, handle self, PyObject* function) {
    PyObject* m = method.ptr();
    return function && PyMethod_Check(m) && PyMethod_GET_FUNCTION(m) == function && PyMethod_GET_SELF(m) == self.ptr();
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

// ImageDraw._getink(self, ink)[0], the ink a line is drawn with (None draws
// nothing):
//     if ink is None and fill is None:          (fill is always None here)
//         if self.fill: result_fill = self.ink
//         else: result_ink = self.ink
//     else:
//         if isinstance(ink, str): ink = ImageColor.getcolor(ink, self.mode)
//         if self.palette and isinstance(ink, tuple):
//             ink = self.palette.getcolor(ink, self._image)
//         result_ink = self.draw.draw_ink(ink)
object line_ink(const Ctx& c, handle draw, handle getink, handle colour) {
    if (colour.is_none()) {
        if (truth(c.attr(draw, Name::fill))) {
            c.attr(draw, Name::ink);
            return borrow(Py_None);
        }
        return c.attr(draw, Name::ink);
    }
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

} // namespace

bool is_pillow_line(const Ctx& c, handle line, handle draw) {
    return c.s.bindings_set && c.s.pillow_surface_known &&
           Py_TYPE(draw.ptr()) == reinterpret_cast<PyTypeObject*>(c.bound(Bound::surface_type)) &&
           is_bound_to(line, draw, c.bound(Bound::surface_line));
}

// ImageDraw.line(self, xy, fill=None, width=1, joint=None) with joint None:
//     ink = self._getink(fill)[0]
//     if ink is not None and width != 0:
//         self.draw.draw_lines(xy, ink, width)
void pillow_line(const Ctx& c, handle draw, handle xy, handle fill, handle width) {
    object getink = c.attr(draw, Name::_getink);
    object ink;
    if (is_bound_to(getink, draw, c.bound(Bound::surface_getink)))
        ink = line_ink(c, draw, PyMethod_GET_FUNCTION(getink.ptr()), fill);
    else
        ink = get_item(call(getink, {fill}), c.k(Const::zero));
    if (ink.is_none() || !compare(width, c.k(Const::zero), Py_NE)) return;
    object core = c.attr(draw, Name::draw);
    call_method(c.name(Name::draw_lines), {core, xy, ink, width});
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
