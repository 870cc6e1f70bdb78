// Text building for hot paths, giving exactly what tarn::text and the
// interpreter's str() give.
#pragma once

#include <cstdint>

#include "tarn/core.hpp"

namespace tarn {

// str(value): built directly for exact ints that fit in 64 bits.
py::str decimal(py::handle value);

// A short all-ASCII text assembled in place, without an object per piece.
// Each add() reports whether it could take the piece; once one could not
// (not ASCII, not an exact str or int, too long), the caller builds the text
// the ordinary way instead.
class AsciiText {
  public:
    // A string literal (its length known where it is written).
    template <std::size_t N>
    bool add(const char (&literal)[N]) {
        unsigned char any = 0;
        for (std::size_t i = 0; i + 1 < N; i++) any |= static_cast<unsigned char>(literal[i]);
        return any < 128 && literal[N - 1] == '\0' && put(literal, N - 1);
    }
    // An exact str, or its first `max_chars` characters (as value[:max_chars]).
    bool add(py::handle value, Py_ssize_t max_chars = PY_SSIZE_T_MAX);
    py::str finish() const;

  private:
    bool put(const char* data, std::size_t n) {
        if (n > kCapacity - len_) return false;
        char* to = buf_ + len_;
        // Pieces are short: up to 16 bytes go as two overlapping moves of
        // a fixed size, which the compiler writes in line.
        if (n >= 8 && n <= 16) {
            std::uint64_t a, b;
            __builtin_memcpy(&a, data, 8);
            __builtin_memcpy(&b, data + n - 8, 8);
            __builtin_memcpy(to, &a, 8);
            __builtin_memcpy(to + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            __builtin_memcpy(&a, data, 4);
            __builtin_memcpy(&b, data + n - 4, 4);
            __builtin_memcpy(to, &a, 4);
            __builtin_memcpy(to + n - 4, &b, 4);
        } else if (n > 0 && n < 4) {
            to[0] = data[0];
            to[n / 2] = data[n / 2];
            to[n - 1] = data[n - 1];
        } else if (n) {
            __builtin_memcpy(to, data, n);
        }
        len_ += n;
        return true;
    }

    static constexpr std::size_t kCapacity = 256;
    char buf_[kCapacity];
    std::size_t len_ = 0;
};

}  // namespace tarn
