// Where the labels of one drawing surface stand: LabelSpace finds each new
// label the nearest free place next to its anchor.
#pragma once

#include "text_support.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace viz::text {

struct Box {
    int64_t left, top, right, bottom; // inclusive
    bool overlaps(const Box& o) const {
        return left <= o.right && o.left <= right && top <= o.bottom && o.top <= bottom;
    }
};

// The labels already placed on one drawing surface.
class LabelSpace {
public:
    // The top-left corner for a w x h label whose preferred place stands on
    // (x, y): above it, else hanging just under it (inside a box's top edge),
    // else lower still, else the nearest free place; always inside the
    // image when the label fits. When no place is free the preferred one is
    // used. The chosen box is remembered.
    std::tuple<int64_t, int64_t, int64_t, int64_t> place(int64_t x, int64_t y, int64_t w, int64_t h, int64_t img_w,
                                                         int64_t img_h) {
        checked_coord(x, "x");
        checked_coord(y, "y");
        checked_coord(w, "width");
        checked_coord(h, "height");
        checked_coord(img_w, "image width");
        checked_coord(img_h, "image height");
        w = std::max<int64_t>(w, 1);
        h = std::max<int64_t>(h, 1);
        // The cells indexed: those of the largest image seen (a surface keeps its size).
        max_x_ = std::max(max_x_, std::max<int64_t>(img_w - 1, 0));
        max_y_ = std::max(max_y_, std::max<int64_t>(img_h - 1, 0));
        grow_grid();
        auto clamp_left = [&](int64_t l) { return std::max<int64_t>(0, std::min(l, img_w - w)); };
        auto clamp_top = [&](int64_t t) { return std::max<int64_t>(0, std::min(t, img_h - h)); };
        const int64_t left0 = clamp_left(x), top0 = clamp_top(y - h);
        auto box_at = [&](int64_t l, int64_t t) { return Box{l, t, l + w - 1, t + h - 1}; };

        Box chosen = box_at(left0, top0);
        if (!free(chosen)) {
            bool found = false;
            for (int64_t t : {clamp_top(y), clamp_top(y + h)}) {
                if (free(box_at(left0, t))) {
                    chosen = box_at(left0, t);
                    found = true;
                    break;
                }
            }
            if (!found) found = nearest(left0, top0, w, h, img_w, img_h, chosen);
        }
        remember(chosen);
        return {chosen.left, chosen.top, chosen.right, chosen.bottom};
    }

    size_t size() const { return boxes_.size(); }

private:
    // Labels are indexed by the cells of a coarse grid they touch, so a test
    // looks only at the labels near the place tested.
    static constexpr int cell_shift = 5; // 32-pixel cells
    static uint64_t cell_key(int64_t cx, int64_t cy) {
        return (static_cast<uint64_t>(cx) << 32) ^ static_cast<uint64_t>(cy & 0xffffffff);
    }

    bool free(const Box& b) const {
        if (boxes_.size() < 16) {
            for (const Box& o : boxes_)
                if (b.overlaps(o)) return false;
            return true;
        }
        // Every label starts inside the image, so two that overlap share the
        // cell of their overlap's top-left corner, which lies inside it too.
        const int64_t x1 = std::min(b.right, max_x_) >> cell_shift, y1 = std::min(b.bottom, max_y_) >> cell_shift;
        for (int64_t cy = b.top >> cell_shift; cy <= y1; ++cy)
            for (int64_t cx = b.left >> cell_shift; cx <= x1; ++cx)
                for (int32_t l = first_link(cx, cy); l >= 0; l = links_[static_cast<size_t>(l)].next)
                    if (b.overlaps(boxes_[links_[static_cast<size_t>(l)].box])) return false;
        return true;
    }

    void remember(const Box& b) {
        boxes_.push_back(b);
        index(static_cast<uint32_t>(boxes_.size() - 1));
    }

    // Lists label `i` in every cell it touches.
    void index(uint32_t i) {
        const Box& b = boxes_[i];
        const int64_t x1 = std::min(b.right, max_x_) >> cell_shift, y1 = std::min(b.bottom, max_y_) >> cell_shift;
        for (int64_t cy = b.top >> cell_shift; cy <= y1; ++cy)
            for (int64_t cx = b.left >> cell_shift; cx <= x1; ++cx) {
                int32_t& head = head_to_fill(cx, cy);
                links_.push_back({i, head});
                head = static_cast<int32_t>(links_.size() - 1);
            }
    }

    // The free place nearest to (left0, top0): a free place can always be slid
    // until it touches an image edge or another label, so the candidates are
    // the positions that touch one of those in each direction.
    bool nearest(int64_t left0, int64_t top0, int64_t w, int64_t h, int64_t img_w, int64_t img_h, Box& chosen) const {
        auto clamp_left = [&](int64_t l) { return std::max<int64_t>(0, std::min(l, img_w - w)); };
        auto clamp_top = [&](int64_t t) { return std::max<int64_t>(0, std::min(t, img_h - h)); };
        std::vector<int64_t>& xs = xs_;
        std::vector<int64_t>& ys = ys_;
        xs.assign({left0, clamp_left(0), clamp_left(img_w - w)});
        ys.assign({top0, clamp_top(0), clamp_top(img_h - h)});
        for (const Box& o : boxes_) {
            xs.push_back(clamp_left(o.left - w));
            xs.push_back(clamp_left(o.right + 1));
            ys.push_back(clamp_top(o.top - h));
            ys.push_back(clamp_top(o.bottom + 1));
        }
        auto unique = [this](std::vector<int64_t>& v, int64_t origin) {
            auto nearer = [origin](int64_t a, int64_t b) {
                int64_t da = a > origin ? a - origin : origin - a, db = b > origin ? b - origin : origin - b;
                return da != db ? da < db : a < b;
            };
            // The nearest few distinct values in each direction bound the
            // search on a crowded surface; farther places are no longer "next
            // to" the anchor. `nearer` orders distinct values totally, so the
            // distinct values among the k nearest entries are the nearest
            // distinct values: widen k until they are enough, or all.
            std::vector<int64_t>& head = head_;
            for (size_t k = max_per_axis;; k *= 2) {
                if (k < v.size())
                    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), nearer);
                head.assign(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(k, v.size())));
                std::sort(head.begin(), head.end(), nearer);
                head.erase(std::unique(head.begin(), head.end()), head.end());
                if (head.size() >= max_per_axis || k >= v.size()) {
                    if (head.size() > max_per_axis) head.resize(max_per_axis);
                    v.swap(head);
                    return;
                }
            }
        };
        unique(xs, left0);
        unique(ys, top0);
        auto distance = [&](int64_t cx, int64_t cy) {
            return (cx > left0 ? cx - left0 : left0 - cx) + (cy > top0 ? cy - top0 : top0 - cy);
        };
        // The candidates nearest first, in the order listed at equal
        // distance, taken off a heap: usually one of the first few is free,
        // and the rest need no ordering.
        std::vector<Candidate>& candidates = candidates_;
        auto later = [](const Candidate& a, const Candidate& b) {
            return a.distance != b.distance ? a.distance > b.distance : a.order > b.order;
        };
        auto first_free = [&] {
            std::make_heap(candidates.begin(), candidates.end(), later);
            while (!candidates.empty()) {
                std::pop_heap(candidates.begin(), candidates.end(), later);
                const Candidate c = candidates.back();
                candidates.pop_back();
                Box b{c.left, c.top, c.left + w - 1, c.top + h - 1};
                if (free(b)) {
                    chosen = b;
                    return true;
                }
            }
            return false;
        };
        // Along one axis first (the usual way out), up before down and left
        // before right at equal distance; then the grid of both.
        candidates.clear();
        for (int64_t cy : ys) candidates.push_back({distance(left0, cy), candidates.size(), left0, cy});
        for (int64_t cx : xs) candidates.push_back({distance(cx, top0), candidates.size(), cx, top0});
        if (first_free()) return true;
        candidates.clear();
        for (int64_t cy : ys)
            for (int64_t cx : xs)
                if (cx != left0 && cy != top0) candidates.push_back({distance(cx, cy), candidates.size(), cx, cy});
        return first_free();
    }

    struct Candidate {
        int64_t distance;
        size_t order;
        int64_t left, top;
    };
    // Scratch space of nearest, kept from one label to the next.
    mutable std::vector<int64_t> xs_, ys_, head_;
    mutable std::vector<Candidate> candidates_;

    static constexpr size_t max_per_axis = 20;
    std::vector<Box> boxes_;
    // Each cell's labels are a list threaded through links_, starting at the
    // cell's head: an array of heads while the grid is small (every usual
    // frame), else a map. A surface's labels then cost a few allocations,
    // not one per cell.
    static constexpr int64_t max_dense_cells = int64_t{1} << 16;
    struct Link {
        uint32_t box;
        int32_t next; // the next link of the same cell, or -1
    };

    void grow_grid() {
        if (use_map_) return;
        int64_t w = (max_x_ >> cell_shift) + 1, h = (max_y_ >> cell_shift) + 1;
        if (w <= dense_w_ && h <= dense_h_) return;
        w = std::max(w, dense_w_);
        h = std::max(h, dense_h_);
        if (w * h > max_dense_cells) {
            use_map_ = true;
            dense_.clear();
            dense_w_ = dense_h_ = 0;
        } else {
            dense_.assign(static_cast<size_t>(w * h), -1);
            dense_w_ = w;
            dense_h_ = h;
        }
        links_.clear();
        for (uint32_t i = 0; i < boxes_.size(); ++i) index(i);
    }

    // Cells lie inside the grid: labels start inside the image and are cut
    // at its last cell.
    int32_t first_link(int64_t cx, int64_t cy) const {
        if (!use_map_) return dense_[static_cast<size_t>(cy * dense_w_ + cx)];
        auto it = cells_.find(cell_key(cx, cy));
        return it == cells_.end() ? -1 : it->second;
    }

    int32_t& head_to_fill(int64_t cx, int64_t cy) {
        if (!use_map_) return dense_[static_cast<size_t>(cy * dense_w_ + cx)];
        return cells_.try_emplace(cell_key(cx, cy), -1).first->second;
    }

    std::vector<int32_t> dense_;
    int64_t dense_w_ = 0, dense_h_ = 0;
    bool use_map_ = false;
    std::unordered_map<uint64_t, int32_t> cells_;
    std::vector<Link> links_;
    int64_t max_x_ = 0, max_y_ = 0;
};

} // namespace viz::text
