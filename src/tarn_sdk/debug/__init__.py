"""Debugging aids for tarn_sdk nodes."""

from .mem_trace import MemTraceManager

__all__ = ["MemTraceManager"]
