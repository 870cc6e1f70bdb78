// Looking at JSON bytes without decoding them: where one long text value
// lies, how deep the text nests, and whether an integer is wider than 64 bits.
#pragma once

#include <cstddef>

namespace tarn {

// In `data` (JSON bytes), finds the value of the top-level member `key` when
// that value is a string of at least `min_length` bytes made of printable
// ASCII only (no escapes, no control characters) and the object has exactly
// one member named `key` and no member name with an escape.  On success [*begin, *end) is the
// string's content, between its quotes.  Returns false for anything else,
// including JSON that is not well formed at the top level; callers then
// take the ordinary road.
bool find_plain_member_text(const char* data, std::size_t size, const char* key, std::size_t min_length,
                            std::size_t* begin, std::size_t* end);

// Whether arrays and objects in `data` nest fewer than `levels` deep
// (brackets inside strings not counted).
bool nesting_below(const char* data, std::size_t size, std::size_t levels);

// Whether `data` (JSON bytes) holds an integer literal below -2^63 or above
// 2^64 - 1 (or one with leading zeros, which is not JSON).  Digits of reals
// (integer part, fraction, exponent) never count, however many; digits
// inside strings may count, as the scan does not track strings.
bool has_integer_beyond_64_bits(const char* data, std::size_t size);

}  // namespace tarn
