"""tarn_sdk: building blocks for the processing nodes of a video-analytics pipeline."""

from ._version import __title__, __version__

__all__ = ["__title__", "__version__"]
