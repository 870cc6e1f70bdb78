"""Debugging aids for tarn_sdk nodes."""

import importlib.util

__all__ = []

# Built as an extension module; exported only once it exists.
if importlib.util.find_spec(__name__ + ".mem_trace") is not None:
    from .mem_trace import MemTraceManager

    __all__.append("MemTraceManager")
