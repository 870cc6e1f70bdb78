"""Redis access for tarn_sdk nodes."""

from .redis_wrapper import RedisWrapper
from .redis_wrapper import RedisWrapper as TarnRedis
from .stream_sweep import clear_stream_redis_keys

__all__ = ["RedisWrapper", "TarnRedis", "clear_stream_redis_keys"]
