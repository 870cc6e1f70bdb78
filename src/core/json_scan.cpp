// A top-level scan of a JSON object: member names, and values skipped by
// their brackets and strings.  It never decides what the JSON means; it only
// says where one plain string value lies, how deep the text nests, and
// whether an integer in it is wider than 64 bits.
#include "tarn/json_scan.hpp"

#include <cstring>

namespace tarn {

namespace {

struct Cursor {
    const char* p;
    const char* end;

    bool done() const { return p >= end; }
    void skip_ws() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
    }
};

// At an opening quote: moves past the closing quote.  `escaped` tells
// whether a backslash occurred inside.
bool skip_string(Cursor& c, bool* escaped) {
    c.p++;
    while (c.p < c.end) {
        const void* hit = std::memchr(c.p, '"', (std::size_t)(c.end - c.p));
        const char* quote = hit ? static_cast<const char*>(hit) : c.end;
        const void* bs = std::memchr(c.p, '\\', (std::size_t)(quote - c.p));
        if (!bs) {
            if (!hit) return false;
            c.p = quote + 1;
            return true;
        }
        *escaped = true;
        c.p = static_cast<const char*>(bs) + 2;  // the escaped character is skipped
    }
    return false;
}

// Skips one value: a string, a bracketed value with everything inside, or a
// bare token (number, true, false, null, ...).
bool skip_value(Cursor& c) {
    if (c.done()) return false;
    bool escaped = false;
    if (*c.p == '"') return skip_string(c, &escaped);
    if (*c.p == '{' || *c.p == '[') {
        std::size_t depth = 0;
        while (c.p < c.end) {
            const char ch = *c.p;
            if (ch == '"') {
                if (!skip_string(c, &escaped)) return false;
                continue;
            }
            if (ch == '{' || ch == '[') depth++;
            if (ch == '}' || ch == ']') {
                if (--depth == 0) {
                    c.p++;
                    return true;
                }
            }
            c.p++;
        }
        return false;
    }
    const char* start = c.p;
    while (c.p < c.end && *c.p != ',' && *c.p != '}' && *c.p != ']' && *c.p != ' ' && *c.p != '\t' &&
           *c.p != '\n' && *c.p != '\r' && *c.p != '"' && *c.p != '{' && *c.p != '[' && *c.p != ':')
        c.p++;
    return c.p > start;
}

// Printable ASCII without backslashes: what JSON reads as it stands.
bool plain_text(const char* p, const char* end) {
    if (std::memchr(p, '\\', (std::size_t)(end - p))) return false;
    unsigned char low = 0x7f, high = 0x20;
    for (const unsigned char* q = reinterpret_cast<const unsigned char*>(p); q < reinterpret_cast<const unsigned char*>(end); q++) {
        low = *q < low ? *q : low;
        high = *q > high ? *q : high;
    }
    return low >= 0x20 && high < 0x80;
}

// Whether the text has min_length bytes in a row without a quote, as a
// string of that length needs.  Any such stretch covers one multiple of
// min_length, so only the bytes around those need a look.
bool has_quote_free_stretch(const char* data, std::size_t size, std::size_t min_length) {
    if (min_length == 0) return true;
    for (std::size_t at = min_length - 1; at < size; at += min_length) {
        if (data[at] == '"') continue;
        // (a stretch reaching min_length bytes past `at` is long enough)
        const std::size_t reach = size - at < min_length ? size - at : min_length;
        const void* next = std::memchr(data + at, '"', reach);
        if (!next && reach == min_length) return true;
        std::size_t after = next ? (std::size_t)(static_cast<const char*>(next) - data) : size;
        std::size_t before = at;
        while (before > 0 && data[before - 1] != '"' && after - before < min_length) before--;
        if (after - before >= min_length) return true;
    }
    return false;
}

// How many '{' and '[' bytes the text holds: no nesting is deeper.  The two
// differ in bit 0x20 only; blocks of at most 255 bytes count in one byte,
// which the compiler does many bytes at a time.
std::size_t bracket_count(const char* data, std::size_t size) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t n = 0;
    for (std::size_t i = 0; i < size;) {
        const std::size_t stop = size - i > 255 ? i + 255 : size;
        unsigned char block = 0;
        for (; i < stop; i++) block += (p[i] | 0x20) == '{';
        n += block;
    }
    return n;
}

// The deepest nesting of arrays and objects, brackets inside strings not
// counted (for text that is not JSON, some number).
std::size_t nesting_depth(const char* data, std::size_t size) {
    std::size_t depth = 0, deepest = 0;
    Cursor c{data, data + size};
    bool escaped = false;
    while (!c.done()) {
        const char ch = *c.p;
        if (ch == '"') {
            if (!skip_string(c, &escaped)) break;
            continue;
        }
        if (ch == '{' || ch == '[') {
            if (++depth > deepest) deepest = depth;
        } else if ((ch == '}' || ch == ']') && depth) {
            depth--;
        }
        c.p++;
    }
    return deepest;
}

bool is_digit(char ch) { return static_cast<unsigned char>(ch - '0') < 10; }

// Whether the maximal run of digits [first, last) in [data, end), at least
// 19 long, is an integer literal outside [-2^63, 2^64 - 1].  Runs inside a
// real are not: one before a point or an exponent is its integer part, one
// after a point its fraction, one after an exponent mark (and sign) its
// exponent.  In JSON these are the only places digits stand outside strings
// besides integer literals, which begin after an optional minus sign; runs
// inside strings may come out either way.  Leading zeros (not JSON) count
// as outside.
bool integer_run_beyond_64_bits(const char* data, const char* end, const char* first, const char* last) {
    if (last < end && (*last == '.' || *last == 'e' || *last == 'E')) return false;
    const char before = first > data ? first[-1] : ' ';
    if (before == '.' || before == 'e' || before == 'E' || before == '+') return false;
    const bool negative = before == '-';
    if (negative && first - 1 > data && (first[-2] == 'e' || first[-2] == 'E')) return false;
    if (*first == '0') return true;
    // The widest magnitudes that stay inside: 2^63 below zero, 2^64 - 1 above.
    static const char kLowest[] = "9223372036854775808";
    static const char kHighest[] = "18446744073709551615";
    const char* bound = negative ? kLowest : kHighest;
    const std::size_t bound_len = negative ? sizeof kLowest - 1 : sizeof kHighest - 1;
    const std::size_t len = (std::size_t)(last - first);
    return len > bound_len || (len == bound_len && std::memcmp(first, bound, len) > 0);
}

}  // namespace

bool has_integer_beyond_64_bits(const char* data, std::size_t size) {
    // Such a literal has a run of kRun digits or more.  Runs that start
    // before i - (kRun - 1) are known; any run starting in
    // [i - (kRun - 1), i] covers byte i, so one look at byte i settles all
    // of them: past a non-digit the next such stretch is kRun bytes on; at a
    // digit, the digits before it (up to kRun - 1) are counted, and a run
    // could only start at the first of them or later.
    constexpr std::size_t kRun = 19;
    const char* const end = data + size;
    std::size_t i = kRun - 1;
    while (i < size) {
        if (!is_digit(data[i])) {
            i += kRun;
            continue;
        }
        std::size_t start = i;
        while (start > 0 && i - start < kRun - 1 && is_digit(data[start - 1])) start--;
        if (i - start < kRun - 1) {
            i = start + kRun - 1;
            continue;
        }
        // A run of kRun or more: its whole extent, then what it is.
        while (start > 0 && is_digit(data[start - 1])) start--;
        std::size_t stop = i + 1;
        while (stop < size && is_digit(data[stop])) stop++;
        if (integer_run_beyond_64_bits(data, end, data + start, data + stop)) return true;
        i = stop + kRun;
    }
    return false;
}

bool nesting_below(const char* data, std::size_t size, std::size_t levels) {
    return bracket_count(data, size) < levels || nesting_depth(data, size) < levels;
}

bool find_plain_member_text(const char* data, std::size_t size, const char* key, std::size_t min_length,
                            std::size_t* begin, std::size_t* end) {
    const std::size_t key_len = std::strlen(key);
    if (!has_quote_free_stretch(data, size, min_length)) return false;
    Cursor c{data, data + size};
    c.skip_ws();
    if (c.done() || *c.p != '{') return false;
    c.p++;
    int found = 0;
    const char* first = nullptr;
    const char* last = nullptr;
    c.skip_ws();
    if (!c.done() && *c.p == '}') return false;
    for (;;) {
        c.skip_ws();
        if (c.done() || *c.p != '"') return false;
        const char* name = c.p + 1;
        bool escaped = false;
        if (!skip_string(c, &escaped) || escaped) return false;
        const bool wanted = (std::size_t)(c.p - 1 - name) == key_len && std::memcmp(name, key, key_len) == 0;
        c.skip_ws();
        if (c.done() || *c.p != ':') return false;
        c.p++;
        c.skip_ws();
        if (c.done()) return false;
        if (wanted) {
            found++;
            if (*c.p != '"') return false;
            const void* hit = std::memchr(c.p + 1, '"', (std::size_t)(c.end - c.p - 1));
            if (!hit) return false;
            first = c.p + 1;
            last = static_cast<const char*>(hit);
            if (!plain_text(first, last)) return false;
            c.p = last + 1;
        } else if (!skip_value(c)) {
            return false;
        }
        c.skip_ws();
        if (c.done()) return false;
        if (*c.p == ',') {
            c.p++;
            continue;
        }
        if (*c.p != '}') return false;
        c.p++;
        break;
    }
    c.skip_ws();
    if (!c.done() || found != 1 || (std::size_t)(last - first) < min_length) return false;
    *begin = (std::size_t)(first - data);
    *end = (std::size_t)(last - data);
    return true;
}

}  // namespace tarn
