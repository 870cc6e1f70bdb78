"""Node status reporting."""

import importlib.util

__all__ = []

# Built as an extension module; exported only once it exists.
if importlib.util.find_spec(__name__ + ".status_cache") is not None:
    from .status_cache import get_status_cache

    __all__.append("get_status_cache")
