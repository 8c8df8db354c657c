"""How the command asks the C allocator to treat the frame buffers it churns through."""

from __future__ import annotations

import ctypes
import sys

# glibc's mallopt() parameters (malloc.h)
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
_LARGEST_MMAP_THRESHOLD = 32 << 20  # glibc takes no more on 64-bit systems
_KEPT_FREE = 256 << 20

_done = False


def reuse_freed_buffers() -> None:
    """Lets freed frame-sized blocks be reused instead of handed back to the kernel (glibc only).

    Every 1080p frame passes through several buffers of 3 to 6 MB: decoded,
    drawn, converted for the encoder and the encoder's own copy. glibc maps
    blocks that large afresh for each request and unmaps them when freed, so
    every frame faults all their pages in again, zeroed by the kernel: about
    a millisecond a frame in the encoder's thread alone, which sets the pace.
    Kept in the heap, they are reused as they are. The peak memory hardly
    changes (574 MB against 560 for 150 frames of 1080p with 20 tracks); what
    is freed is only kept for the next frames instead of returned at once.
    """
    global _done
    if _done or not sys.platform.startswith("linux"):
        return
    _done = True
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc (musl has no mallopt)
        return
    mallopt.argtypes = (ctypes.c_int, ctypes.c_int)
    mallopt.restype = ctypes.c_int
    mallopt(_M_MMAP_THRESHOLD, _LARGEST_MMAP_THRESHOLD)
    mallopt(_M_TRIM_THRESHOLD, _KEPT_FREE)
