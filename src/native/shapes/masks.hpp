// Masks: bitmaps and COCO run-length encodings into row spans, and outlines.
#pragma once

#include "spans.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace shapes {

// A bad record: the message says what is wrong with it, the caller says which it is.
struct BadShape : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// The spans of the nonzero bytes of a `rows` x `cols` bitmap whose row r
// starts at data + r * stride, placed with its top-left at (x, y) and clipped
// to the frame.
void bitmap_spans(const uint8_t* data, int64_t rows, int64_t cols, int64_t stride, int64_t x, int64_t y, Frame frame,
                  Spans& out);

// Run lengths of a compressed COCO RLE string (pycocotools' text form).
std::vector<uint64_t> rle_counts_from_string(const char* text, size_t length);

// The spans of an RLE of a `height` x `width` mask (column-major runs,
// zeros first). The runs may not add up to more than the mask holds.
void rle_spans(const std::vector<uint64_t>& counts, int64_t height, int64_t width, Frame frame, Spans& out);

// The pixels of `spans` (normalised) that lie within `thickness` pixels of
// their edge: the outline drawn inside a mask.
Spans inner_outline(const Spans& spans, int thickness);

} // namespace shapes
