// Looking at JSON bytes without decoding them: where one long text value
// lies, and how deep the text nests.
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

}  // namespace tarn
