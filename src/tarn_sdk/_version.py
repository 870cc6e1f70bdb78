__title__ = "tarn_sdk"
__version__ = "0.1.0"
