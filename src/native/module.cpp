// Loading of lumra_sdk.visualize.viz_object: the imports, the namespace in its
// order, BorderType, trace_to_pts and VizObjectDraw with its import-time
// defaults. A failure anywhere ends loading with the exception unchanged and
// leaves no module behind.
#include "callable.hpp"
#include "drawing.hpp"
#include "names.hpp"

#include <exception>
#include <new>

namespace viz {

namespace {

PyObject* intern(const char* s) { return own(PyUnicode_InternFromString(s)).release().ptr(); }

PyObject* make_kwnames(std::initializer_list<const char*> keys) {
    object t = own(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
    Py_ssize_t i = 0;
    for (const char* k : keys) PyTuple_SET_ITEM(t.ptr(), i++, intern(k));
    return t.release().ptr();
}

} // namespace

void init_names() {
    if (consts::ref_pos) return; // made by an earlier attempt to import
#define VIZ_INTERN(x) names::x = intern(#x);
    VIZ_NAMES(VIZ_INTERN)
#undef VIZ_INTERN
    names::new_ = intern("new");
    consts::zero = PyLong_FromLong(0);
    consts::one = PyLong_FromLong(1);
    consts::two = PyLong_FromLong(2);
    consts::three = PyLong_FromLong(3);
    consts::minus_one = PyLong_FromLong(-1);
    consts::five = PyLong_FromLong(5);
    consts::ten = PyLong_FromLong(10);
    consts::fifteen = PyLong_FromLong(15);
    consts::float_one = own(PyFloat_FromDouble(1.0)).release().ptr();
    consts::empty_str = intern("");
    consts::space = intern(" ");
    consts::tid_prefix = intern("tid ");
    consts::fmt_2f = intern(".2f");
    consts::rgba = intern("RGBA");
    consts::raw = intern("raw");
    consts::head2 = own(PySlice_New(Py_None, consts::two, Py_None)).release().ptr();
    {
        object c255 = own(PyLong_FromLong(255));
        consts::transparent_white = tuple_of({c255, c255, c255, handle(consts::zero)}).release().ptr();
        object half = own(PyFloat_FromDouble(0.5));
        consts::ref_pos = tuple_of({half, half}).release().ptr();
    }

    kw::font_size = make_kwnames({"font_size"});
    kw::palette_id = make_kwnames({"palette_id"});
    kw::put_text = make_kwnames({"font", "draw", "pos", "text", "text_color", "show_bg", "bg_thickness", "bg_color"});
    kw::shape = make_kwnames({"xy", "fill", "outline", "width"});
    kw::line = make_kwnames({"xy", "fill", "width"});
    kw::marker = make_kwnames({"draw", "tlwh", "show_border", "outline_color", "thickness", "fill_color", "show_label",
                               "label", "label_color", "label_bg_color"});
    kw::point_marker = make_kwnames({"draw", "tlwh", "show_border", "outline_color", "thickness", "fill_color",
                                     "show_label", "label", "label_color", "label_bg_color", "ref_pos"});
    kw::trace_to_pts = make_kwnames({"trace", "img_sz", "ref_pos"});
    kw::trace_line = make_kwnames({"trace", "line_color", "thickness", "ref_pos", "limit"});
    kw::detections = make_kwnames({"draw", "objs", "show_border", "random_color", "border_type", "show_label",
                                   "show_classname", "show_confidence", "show_class_id", "show_tid", "show_trace"});
    kw::tracks =
        make_kwnames({"draw", "objs", "show_border", "random_color", "border_type", "show_label", "show_confidence",
                      "show_class_id", "show_classname", "show_tid", "show_trace", "trace_len_limit", "ref_pos"});
}

object global(PyObject* name) {
    PyObject* v = PyDict_GetItemWithError(module_dict, name);
    if (!v) {
        if (PyErr_Occurred()) raise_current();
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
        if (!v) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            raise_current();
        }
    }
    return borrow(v);
}

namespace {

void bind(PyObject* name, handle value) { check(PyDict_SetItem(module_dict, name, value.ptr())); }

// `from package import name`, with the interpreter's ImportError when the
// module exists but the name does not.
object import_from(handle module, PyObject* name) {
    PyObject* v = PyObject_GetAttr(module.ptr(), name);
    if (v) return nb::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    object pkgname = nb::steal(PyObject_GetAttrString(module.ptr(), "__name__"));
    if (!pkgname || !PyUnicode_Check(pkgname.ptr())) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%U'", name);
        raise_current();
    }
    // A submodule that is already imported counts, as in `from ... import`.
    object fullname = own(PyUnicode_FromFormat("%U.%U", pkgname.ptr(), name));
    PyObject* sub = PyImport_GetModule(fullname.ptr());
    if (sub) return nb::steal(sub);
    if (PyErr_Occurred()) raise_current();
    object path = nb::steal(PyModule_Check(module.ptr()) ? PyModule_GetFilenameObject(module.ptr()) : nullptr);
    if (!path) PyErr_Clear();
    object msg =
        path ? own(PyUnicode_FromFormat("cannot import name '%U' from '%U' (%U)", name, pkgname.ptr(), path.ptr()))
             : own(PyUnicode_FromFormat("cannot import name '%U' from '%U' (unknown location)", name, pkgname.ptr()));
    PyErr_SetImportError(msg.ptr(), pkgname.ptr(), path ? path.ptr() : nullptr);
    raise_current();
}

object import_module(const char* name, PyObject* fromlist = nullptr) {
    object modname = own(PyUnicode_FromString(name));
    return own(PyImport_ImportModuleLevelObject(modname.ptr(), module_dict, nullptr, fromlist, 0));
}

// `from module import a, b, ...`: each name is bound as soon as it is
// imported, as the interpreter does.
void from_import(const char* module, std::initializer_list<PyObject*> items) {
    object fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* name : items) PyTuple_SET_ITEM(fromlist.ptr(), i++, borrow(name).release().ptr());
    object imported = import_module(module, fromlist.ptr());
    for (PyObject* name : items) bind(name, import_from(imported, name));
}

// `utils.NAME` as the class body reads it while VizObjectDraw is built.
object utils_attr(PyObject* name) { return get_attr(global(names::utils), name); }

object make_class(const char* name, handle module_name, std::initializer_list<std::pair<PyObject*, handle>> members) {
    object ns = own(PyDict_New());
    check(PyDict_SetItemString(ns.ptr(), "__module__", module_name.ptr()));
    object qualname = own(PyUnicode_FromString(name));
    check(PyDict_SetItemString(ns.ptr(), "__qualname__", qualname.ptr()));
    for (auto& [key, value] : members) check(PyDict_SetItem(ns.ptr(), key, value.ptr()));
    object bases = own(PyTuple_New(0));
    return call(handle(reinterpret_cast<PyObject*>(&PyType_Type)), {qualname, bases, ns});
}

void load(handle module) {
    init_names();
    init_function_type();
    module_dict = PyModule_GetDict(module.ptr()); // borrowed: the module owns it
    object module_name = get_attr(module, own(PyUnicode_FromString("__name__")).ptr());
    handle g(module_dict);

    // 1. Libraries and sibling services, in order.
    bind(names::cv2, import_module("cv2"));
    bind(names::np, import_module("numpy"));
    from_import("PIL", {names::ImageDraw, names::Image});
    from_import("lumra_sdk.constants", {names::KEY});
    from_import("lumra_sdk.visualize.palette", {names::get_rgba_color_with_palette_id, names::get_rgba_color});
    from_import("lumra_sdk.visualize", {names::utils});

    handle ref_pos(consts::ref_pos);
    handle none(Py_None), yes(Py_True), no(Py_False), empty(consts::empty_str);

    // 2. trace_to_pts
    bind(names::trace_to_pts,
         make_function({"trace_to_pts", "trace_to_pts", {"trace", "img_sz", "ref_pos"}, trace_to_pts},
                       tuple_of({ref_pos}), module_name, g));

    // 3. BorderType
    {
        object circle = own(PyUnicode_InternFromString("circle"));
        object rect = own(PyUnicode_InternFromString("rectangle"));
        object bbox = own(PyUnicode_InternFromString("bbox"));
        object point = own(PyUnicode_InternFromString("point"));
        bind(names::BorderType,
             make_class("BorderType", module_name,
                        {{names::CIRCLE, circle}, {names::RECT, rect}, {names::BBOX, bbox}, {names::POINT, point}}));
    }

    // 4. VizObjectDraw: methods in order, each reading its import-time
    //    defaults as it is made.
    auto method = [&](const char* name, const char* qualname, std::initializer_list<const char*> params, Body body,
                      handle defaults) {
        return make_function({name, qualname, params, body}, defaults, module_name, g);
    };
    // The three markers share their parameter list up to ref_pos.
    auto marker_defaults = [&](handle show_label, bool with_ref_pos) {
        object outline = utils_attr(names::DEFAULT_ROI_OUTLINE_COLOR);
        object label_color = utils_attr(names::DEFAULT_LABEL_COLOR);
        object label_bg = utils_attr(names::DEFAULT_ROI_OUTLINE_COLOR);
        handle thickness(consts::one);
        return with_ref_pos
                   ? tuple_of({yes, outline, thickness, none, show_label, empty, label_color, label_bg, ref_pos})
                   : tuple_of({yes, outline, thickness, none, show_label, empty, label_color, label_bg});
    };
#define VIZ_MARKER_PARAMS                                                                                              \
    "self", "draw", "tlwh", "show_border", "outline_color", "thickness", "fill_color", "show_label", "label",          \
        "label_color", "label_bg_color"

    object init = method(
        "__init__", "VizObjectDraw.__init__", {"self", "bbox_color", "bbox_thickness", "text_size", "text_color"},
        renderer_init, tuple_of({handle(consts::one), handle(consts::fifteen), utils_attr(names::DEFAULT_TXT_COLOR)}));
    object rect = method("represent_rect", "VizObjectDraw.represent_rect", {VIZ_MARKER_PARAMS}, represent_rect,
                         marker_defaults(yes, false));
    object circle = method("represent_circle", "VizObjectDraw.represent_circle", {VIZ_MARKER_PARAMS}, represent_circle,
                           marker_defaults(yes, false));
    object point = method("represent_point", "VizObjectDraw.represent_point", {VIZ_MARKER_PARAMS, "ref_pos"},
                          represent_point, marker_defaults(no, true));
#undef VIZ_MARKER_PARAMS
    object trace_line = method("draw_trace_line", "VizObjectDraw.draw_trace_line",
                               {"self", "draw", "trace", "line_color", "thickness", "ref_pos", "limit"},
                               draw_trace_line, tuple_of({ref_pos, handle(consts::ten)}));
    object objects = method("draw_objects", "VizObjectDraw.draw_objects",
                            {"self", "draw", "objs", "show_border", "border_type", "random_color", "random_color_key",
                             "show_label", "show_confidence", "show_classname", "show_class_id", "show_tid",
                             "show_trace", "trace_len_limit", "ref_pos"},
                            draw_objects,
                            tuple_of({yes, get_attr(global(names::BorderType), names::RECT), no, none, yes, yes, yes,
                                      no, no, no, handle(consts::ten), ref_pos}));
    object detections = method("draw_detections", "VizObjectDraw.draw_detections",
                               {"self", "img", "detections", "show_bbox", "random_color", "show_label",
                                "show_confidence", "show_classname", "show_class_id"},
                               draw_detections, tuple_of({yes, no, yes, yes, yes, yes}));
    object tracks = method("draw_tracks", "VizObjectDraw.draw_tracks",
                           {"self", "img", "tracks", "show_bbox", "random_color", "show_label", "show_classname",
                            "show_track_id", "show_trace", "trace_len_limit", "ref_pos"},
                           draw_tracks, tuple_of({yes, no, yes, yes, no, yes, handle(consts::five), ref_pos}));
    object init_name = own(PyUnicode_InternFromString("__init__"));
    object renderer = make_class("VizObjectDraw", module_name,
                                 {{init_name.ptr(), init},
                                  {names::represent_rect, rect},
                                  {names::represent_circle, circle},
                                  {names::represent_point, point},
                                  {names::draw_trace_line, trace_line},
                                  {names::draw_objects, objects},
                                  {names::draw_detections, detections},
                                  {names::draw_tracks, tracks}});
    bind(names::VizObjectDraw, renderer);

    capture_overlay_bindings();
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "viz_object",
    nullptr, // no docstring
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace viz

extern "C" PyMODINIT_FUNC PyInit_viz_object() {
    PyObject* raw = PyModule_Create(&viz::module_def);
    if (!raw) return nullptr;
    viz::object module = viz::nb::steal(raw);
    try {
        viz::load(module);
        return module.release().ptr();
    } catch (viz::nb::python_error& e) { e.restore(); } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) { PyErr_SetString(PyExc_SystemError, e.what()); }
    viz::module_dict = nullptr;
    viz::release_function_type();
    return nullptr;
}
