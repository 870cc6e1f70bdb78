"""Shared by the tables of odd values: what the sanitizer run cannot take,
and a list nested deeper than any recursion limit."""

import os

import pytest

# AddressSanitizer aborts on an allocation it cannot serve, where the
# interpreter would raise MemoryError.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def odd_params(table):
    skip = pytest.mark.skipif(UNDER_ASAN, reason="MemoryError is an abort under AddressSanitizer")
    return [pytest.param(v, id=k, marks=skip if k == "huge declared length" else ()) for k, v in table.items()]


DEEP = [0.5]
for _ in range(100_000):
    DEEP = [DEEP]
