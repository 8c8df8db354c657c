// lumra_sdk.visualize._shapes: the drawing engine for shapes beyond boxes.
//
// A Canvas collects one frame's shapes: instance masks (bitmaps or COCO RLE),
// polygons and polylines, oriented boxes, keypoints with their skeleton, and
// privacy regions to blur or pixelate. Each shape is checked and turned into
// row spans clipped to the frame when it is added, so a bad record raises
// ValueError and leaves nothing on the canvas, and the work a shape costs
// follows the pixels it covers. draw() then changes the frame in place, with
// the GIL released: the privacy regions first, in the order they were added,
// then every shape's colour blended over the frame in the order they were added.
#include "../in_place_api.hpp"
#include "blend.hpp"
#include "masks.hpp"
#include "privacy.hpp"
#include "raster.hpp"
#include "threads.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace shapes;

namespace {

// Coordinates beyond this fit no frame; past it a record is refused.
constexpr double max_coordinate = double(1 << 24);
// The constructor of Canvas and rle_box both hold sides to this limit; rle_box does so before it
// narrows its 64-bit sizes to int.
constexpr int max_side = 65535;

// The COCO person skeleton, 0-based.
const std::vector<std::pair<int, int>> coco_skeleton = {
    {15, 13}, {13, 11}, {16, 14}, {14, 12}, {11, 12}, {5, 11}, {6, 12}, {5, 6}, {5, 7}, {6, 8},
    {7, 9},   {8, 10},  {1, 2},   {0, 1},   {0, 2},   {1, 3},  {2, 4},  {3, 5}, {4, 6}};

// The bytes are in the frame's order, blue first, while callers give red first; color_of makes the
// swap. `alpha` already joins the colour's own fourth channel with the call's alpha, so 0 leaves
// the frame as it was and 255 covers it.
struct Color {
    uint8_t bgr[3];
    int alpha; // 0..255
};

// Gives a value's repr for an error message, cut after 60 bytes so that a long list or array does
// not swamp it.
std::string shown(nb::handle value) {
    std::string text = nb::cast<std::string>(nb::repr(value));
    return text.size() > 60 ? text.substr(0, 60) + "..." : text;
}

// An RGB or RGBA colour of 0-255 integers, with `alpha` (0..1) applied on top.
Color color_of(nb::handle value, double alpha, const char* what = "colour") {
    // A str is a sequence too, so it is turned away here by name, before its length or its
    // characters are looked at.
    if (!nb::isinstance<nb::sequence>(value) || nb::isinstance<nb::str>(value))
        throw BadShape(std::string(what) + " must be 3 or 4 integers 0-255, got " + shown(value));
    nb::sequence seq = nb::borrow<nb::sequence>(value);
    size_t n = nb::len(seq);
    if (n != 3 && n != 4) throw BadShape(std::string(what) + " must be 3 or 4 integers 0-255, got " + shown(value));
    // The fourth channel starts at 255, so a colour of three numbers counts as opaque before the
    // call's alpha is applied.
    int ch[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < n; ++i) {
        nb::object item = seq[i];
        // A bool also answers to __index__ and would pass as 0 or 1, so it is refused first. The
        // index check lets in Python and NumPy integers and keeps out floats, even whole ones such
        // as 255.0.
        if (nb::isinstance<nb::bool_>(item) || !PyIndex_Check(item.ptr()))
            throw BadShape(std::string(what) + " must be 3 or 4 integers 0-255, got " + shown(value));
        nb::object index = nb::steal(PyNumber_Index(item.ptr()));
        if (!index.is_valid()) throw nb::python_error();
        long v = PyLong_AsLong(index.ptr());
        // An integer too large for a long sets a Python error. It is cleared and the value left at
        // -1, so the range check below refuses it with the same message as any other number
        // outside 0-255; a pending error must not be left behind when another exception is thrown.
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            v = -1;
        }
        if (v < 0 || v > 255) throw BadShape(std::string(what) + " must be 3 or 4 integers 0-255, got " + shown(value));
        ch[i] = static_cast<int>(v);
    }
    // Written as a negated range so that NaN, which fails every comparison, is refused as well.
    if (!(alpha >= 0.0 && alpha <= 1.0)) throw BadShape("alpha must be between 0 and 1, got " + std::to_string(alpha));
    // Channels 2, 1, 0 turn RGB into BGR. The alphas multiply and round to the nearest whole
    // number: alpha 0.5 on an RGB colour gives 0.5 * 255 = 127.5, so 128, and on a fourth channel
    // of 128 it gives 64.
    return {{static_cast<uint8_t>(ch[2]), static_cast<uint8_t>(ch[1]), static_cast<uint8_t>(ch[0])},
            static_cast<int>(std::lround(alpha * ch[3]))};
}

nb::object numpy() { return nb::module_::import_("numpy"); }

// Rows of `cols` coordinates (x, y and, with `third`, a score), checked.
template <class T>
std::vector<Point> read_points(const T* data, size_t n, size_t cols, const char* what, size_t min_points,
                               std::vector<double>* third) {
    // Callers pass the least number of points their shape can use: 3 for a polygon, 2 for a
    // polyline, 4 for an oriented box, 0 for keypoints. An empty array therefore passes only for
    // keypoints.
    if (n < min_points)
        throw BadShape(std::string(what) + " needs " + std::to_string(min_points) + " points or more, got " +
                       std::to_string(n));
    std::vector<Point> pts(n);
    // Scores begin at 1.0, so keypoints given as plain (x, y) rows are shown under any threshold
    // below 1.
    if (third) third->assign(n, 1.0);
    for (size_t i = 0; i < n; ++i) {
        const T* row = data + i * cols;
        double x = row[0], y = row[1];
        if (!std::isfinite(x) || !std::isfinite(y))
            throw BadShape(std::string(what) + ": point " + std::to_string(i) + " is not a finite number");
        if (std::fabs(x) > max_coordinate || std::fabs(y) > max_coordinate)
            throw BadShape(std::string(what) + ": point " + std::to_string(i) + " lies beyond any frame");
        pts[i] = {x, y};
        // Only NaN is refused as a score: it would compare false with every threshold and hide the
        // point without a word. Infinite scores pass, since they still compare in order.
        if (third && cols == 3) {
            double v = row[2];
            if (std::isnan(v))
                throw BadShape(std::string(what) + ": the score of point " + std::to_string(i) + " is not a number");
            (*third)[i] = v;
        }
    }
    return pts;
}

// A C-contiguous float64 or float32 array of points, read in place: most points come as
// one, and NumPy's calls would cost more than reading them. Null when `value` is no such array.
template <class T>
std::optional<std::vector<Point>> points_in_place(const T* data, size_t ndim, const size_t* shape, const char* what,
                                                  size_t min_points, std::vector<double>* third) {
    // With `third`, rows of two or three columns are both taken; without it, only rows of two,
    // because `cols` is then 2 as well.
    const size_t cols = third ? 3 : 2;
    if (ndim == 2 && (shape[1] == 2 || shape[1] == cols))
        return read_points(data, shape[0], shape[1], what, min_points, third);
    // A flat array x0, y0, x1, y1, ... is read as pairs, so 8 numbers make 4 points. With scores
    // wanted this is not done, as 6 numbers could be three pairs or two scored points.
    if (ndim == 1 && !third && shape[0] % 2 == 0) return read_points(data, shape[0] / 2, 2, what, min_points, third);
    return std::nullopt; // NumPy's reading names what is wrong with it
}

std::optional<std::vector<Point>> points_in_place(nb::handle value, const char* what, size_t min_points,
                                                  std::vector<double>* third) {
    // One look at the array whatever its type: each look costs a DLPack export.
    nb::ndarray<nb::ro, nb::c_contig, nb::device::cpu> a;
    // Conversion is off, so a list, a strided view or an array elsewhere than on the CPU fails the
    // cast and goes the slower way through NumPy in points_of. More than two dimensions cannot be
    // points, and the copy of the shape below has room for two.
    if (!nb::try_cast(value, a, /*convert=*/false) || a.ndim() > 2) return std::nullopt;
    const size_t shape[2] = {a.ndim() > 0 ? a.shape(0) : 0, a.ndim() > 1 ? a.shape(1) : 0};
    if (a.dtype() == nb::dtype<double>())
        return points_in_place(static_cast<const double*>(a.data()), a.ndim(), shape, what, min_points, third);
    if (a.dtype() == nb::dtype<float>())
        return points_in_place(static_cast<const float*>(a.data()), a.ndim(), shape, what, min_points, third);
    return std::nullopt;
}

// An (N, columns) array of finite coordinates as doubles.
std::vector<Point> points_of(nb::handle value, const char* what, size_t min_points,
                             std::vector<double>* third = nullptr) {
    // Either the points are read here, or a bad value throws from read_points; only an input of
    // another type or layout falls through to the conversion by NumPy.
    if (auto pts = points_in_place(value, what, min_points, third)) return std::move(*pts);
    nb::object np = numpy();
    nb::object arr;
    try {
        arr = np.attr("ascontiguousarray")(value, "float64");
    } catch (nb::python_error& e) {
        throw BadShape(std::string(what) + " must be an array of (x, y) points, got " + shown(value));
    }
    nb::tuple shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    size_t cols = third ? 3 : 2;
    // The same flat layout that points_in_place accepts, needed again for lists and for arrays of
    // integers: [0, 0, 9, 0, 9, 9] becomes a (3, 2) array. The length must be even, or reshape
    // would raise its own error.
    bool flat_ok = nb::len(shape) == 1 && nb::cast<size_t>(shape[0]) % 2 == 0 && !third;
    if (flat_ok) {
        arr = arr.attr("reshape")(-1, 2);
        shape = nb::borrow<nb::tuple>(arr.attr("shape"));
    }
    // Stays 0 for anything but two dimensions, so the check below refuses it without reading a
    // column count that is not there.
    size_t got_cols = nb::len(shape) == 2 ? nb::cast<size_t>(shape[1]) : 0;
    if (nb::len(shape) != 2 || (got_cols != 2 && got_cols != cols))
        throw BadShape(std::string(what) + " must be an array of (x, y) points, got shape " + shown(shape));
    auto a = nb::cast<nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>>(arr);
    return read_points(a.data(), a.shape(0), got_cols, what, min_points, third);
}

using Bitmap = nb::ndarray<const uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Brings any 2-D array to contiguous bytes, copying no more than its type and layout ask for.
// uint8 arrays keep their values, bools are viewed as bytes, and the rest become 1 where they
// differ from 0. A plain cast to uint8 would lose pixels instead: 0.3 and 256 would both turn into
// 0.
Bitmap bitmap_of(nb::handle value) {
    nb::object np = numpy();
    nb::object arr = np.attr("asarray")(value);
    if (nb::cast<int>(arr.attr("ndim")) != 2)
        throw BadShape("a mask must be a 2-D array, got shape " + shown(arr.attr("shape")));
    nb::object dtype = arr.attr("dtype");
    if (!dtype.equal(np.attr("dtype")("uint8"))) {
        if (dtype.equal(np.attr("dtype")("bool")))
            arr = arr.attr("view")("uint8");
        else
            arr = np.attr("not_equal")(arr, 0).attr("view")("uint8");
    }
    arr = np.attr("ascontiguousarray")(arr);
    // The ndarray holds its own reference to the NumPy array, so the bytes stay valid after `arr`
    // goes out of scope.
    return nb::cast<Bitmap>(arr);
}

// Parts of one stroke overlap at its joints: blended twice they would show,
// painted opaque twice they look the same, so only translucent strokes are merged.
void merge_unless_opaque(Spans& spans, const Color& color) {
    if (color.alpha < 255) normalise(spans);
}

// One layer of the picture. A shape with both a fill and an outline makes two of these, the fill
// first, so that the outline is blended over it.
struct Paint {
    Spans spans;
    Color color;
    // With a value, the index of the canvas's stroke this paint draws instead
    // of `spans`: an oriented box's outline, cut into spans band by band as
    // the draw blends them (on threads, with the others).
    std::optional<size_t> stroke{};
};

// `size` is the blur kernel when `pixelate` is false and the side of a block when it is true;
// Canvas::privacy keeps it within 1 to 1000.
struct Privacy {
    Spans spans;
    bool pixelate;
    int size;
};

// Adding and drawing are kept apart by a count of running draws. A draw hands out pointers into
// the canvas's vectors and works without the GIL, so each method that changes those vectors first
// asks check_not_drawing, and asks again after any step that let go of the GIL.
class Canvas {
    // Draws in flight on other threads (they run without the GIL): changing
    // the shapes under them is refused rather than racing them.
    std::atomic<int> drawing_{0};

    // Must be called with the GIL held. draw() raises the count before it lets go of the GIL, so a
    // count of 0 seen here stays 0 until the caller itself gives up the GIL.
    void check_not_drawing() const {
        if (drawing_.load() > 0) throw std::runtime_error("the canvas is being drawn by another thread");
    }

public:
    // A side of 0 is allowed and gives a canvas without pixels. The frame's size is fixed here for
    // the canvas's life, which is why the rasterising methods may read frame_ without the GIL.
    Canvas(int height, int width) : frame_{height, width} {
        if (height < 0 || width < 0 || height > max_side || width > max_side)
            throw nb::value_error("a canvas is 0 to 65535 pixels high and wide");
    }

    int height() const { return frame_.height; }
    int width() const { return frame_.width; }
    // Counts layers and regions, not calls: a polygon with a fill and an outline adds 2, one with
    // neither adds 0, and keypoints add one for each edge and each disc made.
    size_t size() const { return paints_.size() + privacy_.size(); }
    // Paints and strokes must be emptied together, since a paint names its stroke by its place in
    // strokes_. The tally of work goes back to 0 with them, or the next picture would be taken for
    // a larger one.
    void clear() {
        check_not_drawing();
        paints_.clear();
        privacy_.clear();
        strokes_.clear();
        stroke_work_ = 0;
    }

    void mask(nb::handle mask, nb::handle color, double alpha, std::optional<std::pair<double, double>> origin,
              int outline, nb::handle outline_color) {
        check_not_drawing();
        // Colours and the outline's width are checked before the mask is scanned, so a bad one
        // costs no pass over the pixels.
        Color fill = color_of(color, alpha);
        std::optional<Color> line = outline_paint(color, outline, outline_color);
        Spans spans = mask_spans(mask, origin);
        add_area(std::move(spans), fill, outline, line);
    }

    void rle(nb::handle counts, std::pair<int64_t, int64_t> size, nb::handle color, double alpha, int outline,
             nb::handle outline_color) {
        check_not_drawing();
        Color fill = color_of(color, alpha);
        std::optional<Color> line = outline_paint(color, outline, outline_color);
        add_area(rle_region_of(counts, size), fill, outline, line);
    }

    void polygon(nb::handle points, nb::handle color, double alpha, double thickness, nb::handle outline_color) {
        check_not_drawing();
        std::vector<Point> pts = points_of(points, "a polygon", 3);
        Color fill = color_of(color, alpha);
        std::optional<Color> line;
        // `alpha` governs the fill alone. The outline takes 1.0, so it is opaque unless its colour
        // brings a fourth channel of its own; without an outline colour it takes the fill's.
        if (thickness > 0) line = color_of(outline_color.is_none() ? color : outline_color, 1.0, "outline colour");
        // Comes after the test above without harm: a NaN or negative thickness makes no line there
        // and is refused here, before anything is added.
        check_thickness(thickness);
        Spans area, edge;
        {
            // The GIL can be let go because the block touches only local vectors and frame_. The
            // paints are added after it ends, once the GIL is held again.
            nb::gil_scoped_release nogil;
            if (fill.alpha > 0) {
                fill_polygon(pts.data(), pts.size(), frame_, area);
                normalise(area);
            }
            if (line) {
                stroke_polyline(pts.data(), pts.size(), true, thickness, frame_, edge);
                merge_unless_opaque(edge, *line);
            }
        }
        if (fill.alpha > 0) add_paint({std::move(area), fill});
        if (line) add_paint({std::move(edge), *line});
    }

    void polyline(nb::handle points, nb::handle color, double thickness, double alpha) {
        check_not_drawing();
        std::vector<Point> pts = points_of(points, "a polyline", 2);
        Color c = color_of(color, alpha);
        check_thickness(thickness);
        Spans spans;
        stroke_polyline(pts.data(), pts.size(), false, thickness, frame_, spans);
        merge_unless_opaque(spans, c);
        add_paint({std::move(spans), c});
    }

    void oriented_box(nb::handle corners, nb::handle color, double thickness, double alpha) {
        check_not_drawing();
        std::vector<Point> pts = points_of(corners, "an oriented box", 4);
        // points_of only sets a lower bound, so five corners or more get this far and are refused
        // here.
        if (pts.size() != 4) throw BadShape("an oriented box has 4 corners, got " + std::to_string(pts.size()));
        add_quad(pts, color, thickness, alpha);
    }

    void rotated_box(double cx, double cy, double w, double h, double angle, nb::handle color, double thickness,
                     double alpha) {
        check_not_drawing();
        // Checked before the sines and cosines, since one NaN or infinity would spread to all four
        // corners, and these do not pass through read_points.
        for (double v : {cx, cy, w, h, angle})
            if (!std::isfinite(v)) throw BadShape("an oriented box's centre, size and angle must be finite numbers");
        if (w < 0 || h < 0) throw BadShape("an oriented box's width and height must not be negative");
        if (std::fabs(cx) > max_coordinate || std::fabs(cy) > max_coordinate || w > max_coordinate ||
            h > max_coordinate)
            throw BadShape("an oriented box lies beyond any frame");
        // The angle is in degrees, and since y grows downwards a positive one turns the box
        // clockwise as seen. With centre (10, 10), width 4, height 2 and 90 degrees, c is 0 and s
        // is 1, so the corner (-2, -1) lands on (10 + 1, 10 - 2) = (11, 8).
        double rad = angle * M_PI / 180.0, c = std::cos(rad), s = std::sin(rad);
        double hx = w / 2, hy = h / 2;
        std::vector<Point> pts;
        for (auto [u, v] : {std::pair{-hx, -hy}, {hx, -hy}, {hx, hy}, {-hx, hy}})
            pts.push_back({cx + u * c - v * s, cy + u * s + v * c});
        add_quad(pts, color, thickness, alpha);
    }

    void keypoints(nb::handle points, nb::handle color, std::optional<std::vector<std::pair<int, int>>> edges,
                   double threshold, double radius, double thickness, nb::handle point_colors, nb::handle edge_colors) {
        check_not_drawing();
        std::vector<double> scores;
        std::vector<Point> pts = points_of(points, "keypoints", 0, &scores);
        const auto& skeleton = edges ? *edges : coco_skeleton;
        size_t n = pts.size();
        // Each edge is checked, even when its points would be hidden or the thickness is 0,
        // because both ends index `pts` and `scores` below. The default skeleton names point 16,
        // so fewer than 17 keypoints need an edge list of their own, which may be empty.
        for (size_t i = 0; i < skeleton.size(); ++i) {
            auto [a, b] = skeleton[i];
            if (a < 0 || b < 0 || static_cast<size_t>(a) >= n || static_cast<size_t>(b) >= n)
                throw BadShape("skeleton edge " + std::to_string(i) + " (" + std::to_string(a) + ", " +
                               std::to_string(b) + ") names a keypoint beyond the " + std::to_string(n) + " given");
        }
        check_thickness(thickness);
        if (!(radius >= 0 && radius <= 1000)) throw BadShape("the keypoint radius must be 0 to 1000 pixels");
        Color base = color_of(color, 1.0);
        std::vector<Color> point_paint = colors_of(point_colors, n, base, "point colours");
        std::vector<Color> edge_paint = colors_of(edge_colors, skeleton.size(), base, "edge colours");
        // The comparison is strict: a score equal to the threshold hides the point, so under the
        // default of 0 a keypoint scored 0 is left out. An edge needs both of its ends shown.
        auto shown_point = [&](int i) { return scores[i] > threshold; };
        // Layers gather here while the GIL is released and reach the canvas only after it is back.
        // Edges go in before points, so the discs lie over the lines that meet in them.
        std::vector<Paint> made;
        {
            nb::gil_scoped_release nogil;
            if (thickness > 0)
                for (size_t i = 0; i < skeleton.size(); ++i) {
                    auto [a, b] = skeleton[i];
                    if (!shown_point(a) || !shown_point(b)) continue;
                    Point line[2] = {pts[a], pts[b]};
                    Paint p{{}, edge_paint[i]};
                    stroke_polyline(line, 2, false, thickness, frame_, p.spans);
                    merge_unless_opaque(p.spans, p.color);
                    made.push_back(std::move(p));
                }
            if (radius > 0)
                for (size_t i = 0; i < n; ++i) {
                    if (!shown_point(static_cast<int>(i))) continue;
                    Paint p{{}, point_paint[i]};
                    fill_disc(pts[i].x, pts[i].y, radius, frame_, p.spans);
                    made.push_back(std::move(p));
                }
        }
        // The GIL is held through the whole loop, so no draw can start halfway: either the first
        // add_paint refuses or every layer goes in.
        for (auto& p : made) add_paint(std::move(p));
    }

    // Regions go to a list of their own rather than among the paints, so one added after a shape
    // still changes the frame before that shape is blended.
    void privacy(nb::handle region, bool pixelate, int size) {
        check_not_drawing();
        if (size < 1 || size > 1000) throw BadShape("the blur kernel or pixel block must be 1 to 1000 pixels");
        Spans spans = region_spans(region);
        normalise(spans);
        add_privacy({std::move(spans), pixelate, size});
    }

    void draw(nb::ndarray<uint8_t, nb::ndim<3>, nb::device::cpu> frame) {
        // The argument's type already ensures three dimensions of bytes in CPU memory; the sizes
        // must match because every span was clipped to this canvas's frame and is not checked
        // against the array again here.
        if (frame.shape(0) != static_cast<size_t>(frame_.height) ||
            frame.shape(1) != static_cast<size_t>(frame_.width) || frame.shape(2) != 3)
            throw nb::value_error(("the frame must be a " + std::to_string(frame_.height) + "x" +
                                   std::to_string(frame_.width) + "x3 BGR array")
                                      .c_str());
        // Strides count elements, here single bytes. Only pixels within a row must be packed; the
        // distance between rows is passed on, so a crop of a wider image can be drawn on as it
        // stands.
        if (frame.stride(2) != 1 || frame.stride(1) != 3)
            throw nb::value_error("the frame's pixels must be packed BGR bytes (a C-contiguous row layout)");
        Pixels px{frame.data(), frame.stride(0), frame_};
        // Counts this draw for as long as it runs, and gives the count back on an exception too.
        // It stands before `nogil` for a reason: the count rises while the GIL is still held, and
        // as locals are destroyed in reverse order, it falls only once the GIL is back. Several
        // draws may overlap, as they only read the shapes.
        struct Drawing {
            std::atomic<int>& count;
            explicit Drawing(std::atomic<int>& c) : count(c) { ++count; }
            ~Drawing() { --count; }
        } in_flight(drawing_);
        nb::gil_scoped_release nogil;
        std::vector<PrivacyRegion> regions;
        regions.reserve(privacy_.size());
        // The regions point at the spans in privacy_ rather than copy them, which holds only while
        // the vector stays unchanged; the count above sees to that.
        for (const Privacy& p : privacy_) regions.push_back({&p.spans, p.pixelate, p.size});
        apply_privacy(px, regions);
        std::vector<Layer> layers;
        layers.reserve(paints_.size());
        // The reference matters: each layer keeps pointers to the paint's spans and colour bytes,
        // and a copy of the paint would be gone before blend_layers reads them. The stroke's index
        // is turned into a pointer only now, when strokes_ can no longer grow.
        for (const Paint& p : paints_)
            layers.push_back({&p.spans, p.color.bgr, p.color.alpha, p.stroke ? &strokes_[*p.stroke] : nullptr});
        blend_layers(px, layers);
    }

    // Lets rle_box decode and check an RLE without adding a paint.
    Spans rle_region(nb::handle counts, std::pair<int64_t, int64_t> size) { return rle_region_of(counts, size); }

private:
    Frame frame_;
    std::vector<Paint> paints_;
    std::vector<Privacy> privacy_;
    // Paints refer to these by index, not by pointer, as push_back may move the strokes to new
    // memory.
    std::vector<Stroke> strokes_;
    size_t stroke_work_ = 0; // the strokes' part of the draw's blending work

    // Checked again here: a shape's rasterising lets go of the GIL, and a draw may have started meanwhile.
    void add_paint(Paint paint) {
        check_not_drawing();
        if (paints_.empty()) paints_.reserve(16); // a frame's shapes, most frames
        paints_.push_back(std::move(paint));
    }
    void add_privacy(Privacy privacy) {
        check_not_drawing();
        privacy_.push_back(std::move(privacy));
    }

    static void check_thickness(double thickness) {
        // The negated range refuses NaN along with numbers out of bounds.
        if (!(thickness >= 0 && thickness <= 1000)) throw BadShape("a line is 0 to 1000 pixels thick");
    }

    static std::optional<Color> outline_paint(nb::handle color, int outline, nb::handle outline_color) {
        if (outline < 0 || outline > 1000) throw BadShape("an outline is 0 to 1000 pixels thick");
        // With no outline asked for, the outline colour is not looked at, so even a malformed one
        // passes.
        if (outline == 0) return std::nullopt;
        return color_of(outline_color.is_none() ? color : outline_color, 1.0, "outline colour");
    }

    // One colour for each of `n` items: the base colour for all when `value` is None, else a
    // sequence of exactly that length.
    static std::vector<Color> colors_of(nb::handle value, size_t n, Color base, const char* what) {
        if (value.is_none()) return std::vector<Color>(n, base);
        if (!nb::isinstance<nb::sequence>(value) || nb::len(value) != n)
            throw BadShape(std::string(what) + " must be a list of " + std::to_string(n) + " colours");
        std::vector<Color> out;
        for (size_t i = 0; i < n; ++i) out.push_back(color_of(value[i], 1.0, what));
        return out;
    }

    void add_area(Spans spans, Color fill, int outline, std::optional<Color> line) {
        Spans edge;
        // The edge is cut from the area's spans, so this must come before they are moved into the
        // fill's paint. A fill with alpha 0 adds no paint, which leaves the outline alone.
        if (line) {
            nb::gil_scoped_release nogil;
            edge = inner_outline(spans, outline);
        }
        if (fill.alpha > 0) add_paint({std::move(spans), fill});
        if (line) add_paint({std::move(edge), *line});
    }

    void add_quad(const std::vector<Point>& pts, nb::handle color, double thickness, double alpha) {
        check_thickness(thickness);
        // As with a polygon, `alpha` applies to the fill only; the outline keeps the colour's own
        // fourth channel, or is opaque.
        Color line = color_of(color, 1.0);
        Color fill = color_of(color, alpha);
        Spans area;
        if (fill.alpha > 0) {
            fill_polygon(pts.data(), 4, frame_, area);
            normalise(area);
        }
        if (fill.alpha > 0) add_paint({std::move(area), fill});
        if (thickness > 0) {
            Stroke stroke;
            // An outline that fits a Stroke is stored as geometry, and draw() cuts it into rows.
            // The other branch makes its spans now and merges them, so that its overlapping joints
            // blend once.
            if (make_stroke(pts.data(), 4, true, thickness, frame_, stroke)) {
                // add_paint would ask this too, but only after strokes_ had grown, and growing may
                // move strokes that a running draw points to.
                check_not_drawing();
                if (strokes_.empty()) strokes_.reserve(16); // a frame's boxes, most frames
                strokes_.push_back(stroke);
                // The spans stay empty; the index is that of the stroke just pushed, so nothing
                // may be added to strokes_ between the two lines.
                add_paint({{}, line, strokes_.size() - 1});
                // Enough outlines for the draw to share out: its helpers wake meanwhile.
                stroke_work_ += stroke_row_work * static_cast<size_t>(stroke.end - stroke.top);
                expect_units(threads_for(stroke_work_, blend_work_per_thread));
            } else {
                Spans edge;
                stroke_polyline(pts.data(), 4, true, thickness, frame_, edge);
                normalise(edge);
                add_paint({std::move(edge), line});
            }
        }
    }

    Spans mask_spans(nb::handle mask, std::optional<std::pair<double, double>> origin) {
        Bitmap bits = bitmap_of(mask);
        int64_t rows = static_cast<int64_t>(bits.shape(0)), cols = static_cast<int64_t>(bits.shape(1));
        int64_t x = 0, y = 0;
        // Without an origin a mask has to be exactly the frame's size. With one it may be of any
        // size, and its top left corner may lie outside the frame, at negative coordinates too.
        if (origin) {
            auto [ox, oy] = *origin;
            if (!std::isfinite(ox) || !std::isfinite(oy) || std::fabs(ox) > max_coordinate ||
                std::fabs(oy) > max_coordinate)
                throw BadShape("a mask's origin must be finite numbers within any frame");
            // Rounds to the nearest pixel, halves away from zero: 2.5 becomes 3 and -2.5 becomes
            // -3.
            x = std::llround(ox);
            y = std::llround(oy);
        } else if (rows != frame_.height || cols != frame_.width) {
            throw BadShape("a mask of " + std::to_string(rows) + "x" + std::to_string(cols) +
                           " pixels does not fit a frame of " + std::to_string(frame_.height) + "x" +
                           std::to_string(frame_.width) + " (give its origin when it is cropped to its box)");
        }
        Spans spans;
        // Declared after `bits`, so it is destroyed first: the GIL is held again when the array's
        // reference is dropped.
        nb::gil_scoped_release nogil;
        bitmap_spans(bits.data(), rows, cols, cols, x, y, frame_, spans);
        return spans;
    }

    Spans rle_region_of(nb::handle counts, std::pair<int64_t, int64_t> size) {
        auto [h, w] = size;
        if (h != frame_.height || w != frame_.width)
            throw BadShape("an RLE mask of " + std::to_string(h) + "x" + std::to_string(w) +
                           " pixels does not fit a frame of " + std::to_string(frame_.height) + "x" +
                           std::to_string(frame_.width));
        std::vector<uint64_t> runs;
        if (nb::isinstance<nb::str>(counts) || nb::isinstance<nb::bytes>(counts)) {
            // Bytes are copied by their stated length, so a zero byte inside does not cut the text
            // short.
            std::string text = nb::isinstance<nb::str>(counts)
                                   ? nb::cast<std::string>(counts)
                                   : std::string(nb::cast<nb::bytes>(counts).c_str(), nb::len(counts));
            runs = rle_counts_from_string(text.data(), text.size());
        } else {
            if (!nb::isinstance<nb::sequence>(counts))
                throw BadShape("RLE counts must be a string or a list of run lengths, got " + shown(counts));
            for (nb::handle item : counts) {
                // bool is a subclass of int in Python, so it needs its own test, or True would
                // pass as a run of 1.
                if (!nb::isinstance<nb::int_>(item) || nb::isinstance<nb::bool_>(item))
                    throw BadShape("RLE counts must be whole numbers, got " + shown(item));
                long long v;
                // try_cast reports a number too large for 64 bits by returning false rather than
                // throwing, so it shares the message for negative ones.
                if (!nb::try_cast<long long>(item, v) || v < 0)
                    throw BadShape("RLE counts must not be negative or huge, got " + shown(item));
                runs.push_back(static_cast<uint64_t>(v));
            }
        }
        Spans spans;
        nb::gil_scoped_release nogil;
        rle_spans(runs, h, w, frame_, spans);
        return spans;
    }

    // A region to blur or pixelate: a box (x0, y0, x1, y1), a polygon, a mask, or an RLE dict.
    Spans region_spans(nb::handle region) {
        if (nb::isinstance<nb::dict>(region)) {
            nb::dict d = nb::borrow<nb::dict>(region);
            if (!d.contains("size") || !d.contains("counts"))
                throw BadShape("an RLE region is a dict with 'size' and 'counts'");
            auto size = nb::cast<std::vector<int64_t>>(d["size"]);
            if (size.size() != 2) throw BadShape("an RLE's size is [height, width]");
            return rle_region_of(d["counts"], {size[0], size[1]});
        }
        nb::object np = numpy();
        nb::object arr = np.attr("asarray")(region);
        int ndim = nb::cast<int>(arr.attr("ndim"));
        std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        // Four plain numbers can only be a box: read as a flat polygon they would be two points,
        // one short of the least. Four booleans are not coordinates and go on to the polygon's
        // checks.
        if (ndim == 1 && nb::len(arr) == 4 && kind != "b") {
            std::vector<Point> box = points_of(arr, "a box", 2);
            // The two corners may come in any order: (50, 40, 10, 20) gives x from 10 to 50 and y
            // from 20 to 40.
            double x0 = std::min(box[0].x, box[1].x), x1 = std::max(box[0].x, box[1].x);
            double y0 = std::min(box[0].y, box[1].y), y1 = std::max(box[0].y, box[1].y);
            Point quad[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
            Spans spans;
            fill_polygon(quad, 4, frame_, spans);
            return spans;
        }
        // A 2-D array of booleans or bytes the size of the frame is a mask; other arrays are points.
        if (ndim == 2 && (kind == "b" || kind == "u") && nb::cast<int>(arr.attr("shape")[0]) == frame_.height &&
            nb::cast<int>(arr.attr("shape")[1]) == frame_.width)
            return mask_spans(arr, std::nullopt);
        // A mask of some other size than the frame ends up here too, and points_of refuses it by
        // its shape unless it has two columns.
        std::vector<Point> pts = points_of(arr, "a polygon", 3);
        Spans spans;
        fill_polygon(pts.data(), pts.size(), frame_, spans);
        normalise(spans);
        return spans;
    }
};

// A frame that drawing may change in place, and the shapes still to blend
// into it (in_place_api.hpp says how the renderer uses it).
class InPlace {
public:
    // Checks all it can before anything is drawn, and stores the canvas only as the last step. A
    // canvas of None is allowed and makes copy() a plain copy.
    InPlace(nb::handle frame, nb::handle canvas) : frame_(nb::borrow(frame)) {
        nb::object np = numpy();
        nb::object ndarray = np.attr("ndarray");
        const int is_array = PyObject_IsInstance(frame.ptr(), ndarray.ptr());
        if (is_array < 0) throw nb::python_error();
        if (!is_array) throw nb::type_error(("the frame must be a NumPy array, got " + shown(frame)).c_str());
        nb::object flags = frame.attr("flags");
        // The order counts: the number of dimensions is tested first, so shape[2] is read only
        // when there is one.
        const bool fits = nb::cast<int>(frame.attr("ndim")) == 3 &&
                          frame.attr("dtype").equal(np.attr("dtype")("uint8")) &&
                          nb::cast<size_t>(frame.attr("shape")[2]) == 3;
        if (!fits)
            throw nb::value_error(("the frame must be a (height, width, 3) uint8 BGR array, got shape " +
                                   shown(frame.attr("shape")) + " of " + shown(frame.attr("dtype")))
                                      .c_str());
        // C-contiguous pixels meet the stride checks in Canvas::draw, so a later blend does not
        // fail on the frame's layout.
        if (!nb::cast<bool>(flags.attr("writeable")) || !nb::cast<bool>(flags.attr("c_contiguous")))
            throw nb::value_error("the frame must be writable and C-contiguous to be drawn in place");
        if (canvas.is_none()) return;
        if (!nb::isinstance<Canvas>(canvas))
            throw nb::type_error(("the canvas must be a Canvas or None, got " + shown(canvas)).c_str());
        Canvas& shapes = nb::cast<Canvas&>(canvas);
        if (nb::cast<size_t>(frame.attr("shape")[0]) != static_cast<size_t>(shapes.height()) ||
            nb::cast<size_t>(frame.attr("shape")[1]) != static_cast<size_t>(shapes.width()))
            throw nb::value_error(("a canvas of " + std::to_string(shapes.height()) + "x" +
                                   std::to_string(shapes.width()) + " does not fit a frame of shape " +
                                   shown(frame.attr("shape")))
                                      .c_str());
        canvas_ = nb::borrow(canvas);
    }

    nb::object frame() const { return frame_; }
    nb::object canvas() const { return canvas_; }

    // The picture on a copy: the frame with the shapes blended in. The frame is left as it is.
    nb::object copy() const {
        // NumPy's copy method gives C order by default, which draw() needs. The canvas is kept, so
        // copy() can be called again with the same result, until blend_shapes has taken the
        // shapes.
        nb::object picture = frame_.attr("copy")();
        if (!canvas_.is_none()) nb::cast<Canvas&>(canvas_).draw(nb::cast<FrameArray>(picture));
        return picture;
    }

    // The shapes blended into the frame itself, once.
    void blend_shapes() {
        if (canvas_.is_none()) return;
        // The canvas is taken out before the draw, not after: draw() lets go of the GIL, and a
        // second call in that time must find nothing left to blend. The local reference keeps the
        // canvas alive meanwhile. If the draw throws, the shapes are not put back.
        nb::object canvas = std::move(canvas_);
        // A moved-from object is null, so None is put back for the `canvas` property and for the
        // tests in this class.
        canvas_ = nb::none();
        nb::cast<Canvas&>(canvas).draw(nb::cast<FrameArray>(frame_));
    }

    using FrameArray = nb::ndarray<uint8_t, nb::ndim<3>, nb::device::cpu>;

private:
    nb::object frame_;
    nb::object canvas_ = nb::none();
};

// Returns a borrowed reference, good for as long as `target` lives, since the InPlace holds its
// own. inst_ptr does not check the type, so the caller must have compared it with the api's `type`
// first.
PyObject* in_place_frame(PyObject* target) { return nb::inst_ptr<InPlace>(target)->frame().ptr(); }

// Called through a plain function pointer, so no C++ exception may leave it: the result is 0, or
// -1 with a Python error set. python_error comes first because it derives from std::exception, and
// its original Python exception is restored; the others become ValueError. The caller must hold
// the GIL.
int in_place_blend_shapes(PyObject* target) {
    try {
        nb::inst_ptr<InPlace>(target)->blend_shapes();
        return 0;
    } catch (nb::python_error& e) {
        e.restore();
        return -1;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
        return -1;
    }
}

// Static because the capsule carries only its address. The null is the Python type, which exists
// only once the module's start-up has registered InPlace.
lumra::in_place::Api in_place_api{lumra::in_place::version, nullptr, in_place_frame, in_place_blend_shapes};

} // namespace

NB_MODULE(_shapes, m) {
    m.doc() = "The drawing engine for masks, polygons, keypoints, oriented boxes and privacy regions.";
    m.attr("COCO_SKELETON") = nb::cast(coco_skeleton);
    m.def(
        "rle_box",
        [](nb::handle counts, std::pair<int64_t, int64_t> size) -> std::optional<std::tuple<int, int, int, int>> {
            auto [h, w] = size;
            // Comes before the narrowing to int, and unlike a Canvas it refuses 0.
            if (h < 1 || w < 1 || h > max_side || w > max_side)
                throw BadShape("an RLE mask is 1 to 65535 pixels high and wide, got " + std::to_string(h) + "x" +
                               std::to_string(w));
            // Serves only to give the decoder a frame of the mask's own size, so that nothing is
            // clipped away.
            Canvas canvas(static_cast<int>(h), static_cast<int>(w));
            Spans spans = canvas.rle_region(counts, size);
            if (spans.empty()) return std::nullopt;
            // The rows come from the first and last spans, which relies on spans being in row
            // order; the columns need the scan below, as any row may reach furthest. Spans 5 to 9
            // on row 3 and 2 to 6 on row 4 give x 2 to 9 and y 3 to 5, so the box (2, 3, 7, 2).
            int x0 = spans.front().x0, x1 = spans.front().x1, y0 = spans.front().y, y1 = spans.back().y + 1;
            for (const Span& sp : spans) {
                x0 = std::min(x0, sp.x0);
                x1 = std::max(x1, sp.x1);
            }
            return std::tuple{x0, y0, x1 - x0, y1 - y0};
        },
        nb::arg("counts"), nb::arg("size"),
        "The box (x, y, width, height) of an RLE mask's pixels, None when it has none; checks the RLE.");
    nb::class_<Canvas>(m, "Canvas")
        .def(nb::init<int, int>(), nb::arg("height"), nb::arg("width"))
        .def_prop_ro("height", &Canvas::height)
        .def_prop_ro("width", &Canvas::width)
        .def("__len__", &Canvas::size)
        .def("clear", &Canvas::clear)
        .def("mask", &Canvas::mask, nb::arg("mask"), nb::arg("color"), nb::arg("alpha") = 0.5,
             nb::arg("origin") = nb::none(), nb::arg("outline") = 0, nb::arg("outline_color") = nb::none())
        .def("rle", &Canvas::rle, nb::arg("counts"), nb::arg("size"), nb::arg("color"), nb::arg("alpha") = 0.5,
             nb::arg("outline") = 0, nb::arg("outline_color") = nb::none())
        .def("polygon", &Canvas::polygon, nb::arg("points"), nb::arg("color"), nb::arg("alpha") = 0.0,
             nb::arg("thickness") = 2.0, nb::arg("outline_color") = nb::none())
        .def("polyline", &Canvas::polyline, nb::arg("points"), nb::arg("color"), nb::arg("thickness") = 2.0,
             nb::arg("alpha") = 1.0)
        .def("oriented_box", &Canvas::oriented_box, nb::arg("corners"), nb::arg("color"), nb::arg("thickness") = 2.0,
             nb::arg("alpha") = 0.0)
        .def("rotated_box", &Canvas::rotated_box, nb::arg("cx"), nb::arg("cy"), nb::arg("width"), nb::arg("height"),
             nb::arg("angle"), nb::arg("color"), nb::arg("thickness") = 2.0, nb::arg("alpha") = 0.0)
        .def("keypoints", &Canvas::keypoints, nb::arg("points"), nb::arg("color"), nb::arg("edges") = nb::none(),
             nb::arg("threshold") = 0.0, nb::arg("radius") = 4.0, nb::arg("thickness") = 2.0,
             nb::arg("point_colors") = nb::none(), nb::arg("edge_colors") = nb::none())
        .def(
            "blur", [](Canvas& c, nb::handle region, int kernel) { c.privacy(region, false, kernel); },
            nb::arg("region"), nb::arg("kernel") = 15)
        .def(
            "pixelate", [](Canvas& c, nb::handle region, int block) { c.privacy(region, true, block); },
            nb::arg("region"), nb::arg("block") = 16)
        .def("draw", &Canvas::draw, nb::arg("frame"));
    // Being final, the type cannot be subclassed in Python, so comparing an object's exact type
    // with the one in the api is enough to know an InPlace.
    nb::class_<InPlace>(m, "InPlace", nb::is_final())
        .def(nb::init<nb::handle, nb::handle>(), nb::arg("frame"), nb::arg("canvas") = nb::none())
        .def_prop_ro("frame", &InPlace::frame)
        .def_prop_ro("canvas", &InPlace::canvas)
        .def("copy", &InPlace::copy);
    // Filled in before the capsule is made, so whoever finds the attribute sees a complete table.
    in_place_api.type = reinterpret_cast<PyTypeObject*>(nb::type<InPlace>().ptr());
    // A reader must ask for the capsule by this same name, or PyCapsule_GetPointer fails. It has
    // no destructor, as the table is static.
    PyObject* api = PyCapsule_New(&in_place_api, lumra::in_place::capsule_name, nullptr);
    if (!api) throw nb::python_error();
    m.attr(lumra::in_place::attribute) = nb::steal(api);
}
