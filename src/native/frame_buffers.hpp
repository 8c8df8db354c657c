// Frame-sized overlay buffers kept between calls.
//
// A fresh multi-megabyte buffer per frame costs page faults that can exceed
// the drawing itself, so overlay buffers are leased from a small pool (one
// per import, in the module state) and handed back clean (every pixel blank)
// when nobody else holds them.
#pragma once

#include "state.hpp"

#include <cstddef>
#include <cstdint>

namespace viz {

class OverlayLease {
public:
    // A bytearray of `bytes` bytes whose pixels are all blank.
    OverlayLease(OverlayPool& pool, size_t bytes);
    ~OverlayLease();
    OverlayLease(const OverlayLease&) = delete;
    OverlayLease& operator=(const OverlayLease&) = delete;

    handle buffer() const { return buffer_; }
    uint8_t* data() const;
    // True while only this lease refers to the buffer (no image maps it).
    bool exclusive() const;
    // Hands the buffer back to the pool when it is clean again and unshared;
    // without this call the buffer is simply dropped.
    void give_back_clean();

private:
    OverlayPool& pool_;
    object buffer_;
    size_t bytes_;
};

} // namespace viz
