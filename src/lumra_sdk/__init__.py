"""lumra_sdk: video-analytics helpers; see lumra_sdk.visualize for drawing."""

from importlib import metadata as _metadata

try:
    __version__ = _metadata.version("lumra_sdk")
except _metadata.PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"
