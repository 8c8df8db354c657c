"""The video containers the command writes and the codecs it can put in them.

Plain data, so that the command line (and ``--help``) can name them without
loading FFmpeg.
"""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class Codec:
    """A video encoder and its constant-quality scale (lower is better)."""

    name: str  # as given to --codec
    encoder: str  # FFmpeg's encoder
    pix_fmt: str
    best: int
    worst: int
    default: int  # visually clean thin lines and small text
    scale: str  # what --quality sets, for messages and --help


CODECS = {
    c.name: c
    for c in (
        Codec("h264", "libx264", "yuv420p", 0, 51, 20, "CRF"),
        Codec("vp9", "libvpx-vp9", "yuv420p", 0, 63, 32, "CRF"),
        Codec("av1", "libsvtav1", "yuv420p", 1, 63, 35, "CRF"),
        Codec("mjpeg", "mjpeg", "yuvj420p", 2, 31, 3, "qscale"),
        Codec("mpeg4", "mpeg4", "yuv420p", 2, 31, 3, "qscale"),
    )
}

# Container (by extension) -> (its default codec, the codecs it may hold).
CONTAINERS = {
    ".mp4": ("h264", ("h264", "av1", "vp9", "mpeg4", "mjpeg")),
    ".m4v": ("h264", ("h264", "mpeg4")),
    ".mov": ("h264", ("h264", "av1", "vp9", "mpeg4", "mjpeg")),
    ".mkv": ("h264", ("h264", "vp9", "av1", "mpeg4", "mjpeg")),
    ".webm": ("vp9", ("vp9", "av1")),
    ".avi": ("mjpeg", ("mjpeg", "h264", "mpeg4")),
}

# The audio a container takes as it is; other audio is re-encoded to its default.
AUDIO = {
    ".mp4": ("aac", ("aac", "mp3", "ac3", "eac3", "alac", "opus", "flac")),
    ".m4v": ("aac", ("aac", "ac3", "alac")),
    ".mov": ("aac", ("aac", "mp3", "ac3", "eac3", "alac", "pcm_s16le", "pcm_s24le", "pcm_f32le")),
    ".mkv": ("aac", ("aac", "mp3", "ac3", "eac3", "alac", "opus", "vorbis", "flac", "pcm_s16le")),
    ".webm": ("libopus", ("opus", "vorbis")),
    ".avi": ("pcm_s16le", ("mp3", "ac3", "pcm_s16le", "pcm_u8")),
}


def quality_help() -> str:
    return "; ".join(f"{c.name}: {c.scale} {c.best}-{c.worst}, default {c.default}" for c in CODECS.values())
