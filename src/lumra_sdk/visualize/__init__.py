"""Drawing of detections and tracks onto video frames.

The native renderer lives in :mod:`lumra_sdk.visualize.viz_object`; it is not
imported here so that importing the package stays cheap and cannot fail on it.
"""

from __future__ import annotations

from typing import Any

# The Python API (api.py), loaded on first use: importing the package loads
# neither the command nor PyAV, OpenCV or the native module.
_API = {"render_video": "api", "evaluate_sequence": "api", "Style": "cli.draw.painter"}


def __getattr__(name: str) -> Any:
    where = _API.get(name)
    if where is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{where}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted([*globals(), *_API])


__all__ = ["render_video", "evaluate_sequence", "Style"]
