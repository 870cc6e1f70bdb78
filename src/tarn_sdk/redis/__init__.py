"""Redis access for tarn_sdk nodes."""

import importlib.util

from .redis_wrapper import RedisWrapper
from .redis_wrapper import RedisWrapper as TarnRedis

__all__ = ["RedisWrapper", "TarnRedis"]

# Built as an extension module; exported only once it exists.
if importlib.util.find_spec(__name__ + ".stream_sweep") is not None:
    from .stream_sweep import clear_stream_redis_keys

    __all__.append("clear_stream_redis_keys")
