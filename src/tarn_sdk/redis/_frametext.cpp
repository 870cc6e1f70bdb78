// tarn_sdk.redis._frametext: the default text form of frames, in one pass.
//
// Frame text is base85 with the alphabet of Python's base64.b85encode, no
// padding: every 4 bytes (a big-endian number) become 5 digits, most
// significant first, and a last group of 1 to 3 bytes is padded with zero
// bytes and keeps one digit more than its bytes.  Decoding pads a last group
// of digits with "~" (the largest digit) and keeps one byte less than its
// digits; a character outside the alphabet or a group worth 2**32 or more is
// an error, with the messages of base64.b85decode.
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tarn/buffer.hpp"
#include "tarn/core.hpp"
#include "tarn/library_call.hpp"

namespace {

using tarn::arg;
using tarn::Ctx;

constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
constexpr std::uint32_t kPair = 85 * 85;
constexpr std::uint64_t kBad = std::uint64_t(1) << 40;  // a value no group of five valid digits reaches

struct Tables {
    char digit[85];
    char pair[kPair][2];                // two digits of a value below 85 * 85
    std::uint16_t pair16[kPair];        // the same two digits as one little-endian word
    std::uint64_t value[5][256];        // a character's worth at each position of a group, or kBad
    // digit of the character 16 * (row + 2) + column, -1 for none; each row
    // twice, once per 128-bit lane
    alignas(32) signed char by_nibble[6][32];
};

constexpr Tables make_tables() {
    Tables t{};
    for (int i = 0; i < 85; ++i) t.digit[i] = kAlphabet[i];
    for (std::uint32_t i = 0; i < kPair; ++i) {
        t.pair[i][0] = kAlphabet[i / 85];
        t.pair[i][1] = kAlphabet[i % 85];
        t.pair16[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i / 85]) |
                                                 static_cast<unsigned char>(kAlphabet[i % 85]) << 8);
    }
    std::uint64_t weight = 1;
    for (int k = 4; k >= 0; --k) {
        for (int c = 0; c < 256; ++c) t.value[k][c] = kBad;
        for (int i = 0; i < 85; ++i) t.value[k][static_cast<unsigned char>(kAlphabet[i])] = i * weight;
        weight *= 85;
    }
    for (int row = 0; row < 6; ++row) {
        for (int column = 0; column < 16; ++column) {
            signed char digit = -1;
            for (int i = 0; i < 85; ++i) {
                if (kAlphabet[i] == 16 * (row + 2) + column) digit = static_cast<signed char>(i);
            }
            t.by_nibble[row][column] = t.by_nibble[row][column + 16] = digit;
        }
    }
    return t;
}

constexpr Tables kTables = make_tables();

// The conversions keep the interpreter lock: a frame takes well under a
// millisecond, and a thread that waits to take the lock back while the
// interpreter shuts down is ended by an unwind through its C++ frames.

// -- the two passes ----------------------------------------------------------

inline void encode_group(const unsigned char* in, char* out) {
    std::uint32_t v;
    std::memcpy(&v, in, 4);
    v = __builtin_bswap32(v);
    std::uint32_t high = v / kPair, low = v - high * kPair;
    std::uint32_t first = high / kPair, middle = high - first * kPair;
    out[0] = kTables.digit[first];
    std::memcpy(out + 1, kTables.pair[middle], 2);
    std::memcpy(out + 3, kTables.pair[low], 2);
}

// The five digits of a group in the low 40 bits, first digit lowest.
inline std::uint64_t group_digits(const unsigned char* in) {
    std::uint32_t v;
    std::memcpy(&v, in, 4);
    v = __builtin_bswap32(v);
    std::uint32_t high = v / kPair, low = v - high * kPair;
    std::uint32_t first = high / kPair, middle = high - first * kPair;
    return std::uint64_t(static_cast<unsigned char>(kTables.digit[first])) |
           std::uint64_t(kTables.pair16[middle]) << 8 | std::uint64_t(kTables.pair16[low]) << 24;
}

#if defined(__x86_64__)
// Eight groups at a time with AVX2, where the processor has it.  The
// quotient by 85 * 85 of a 32-bit value is an exact multiplication by
// 2434904643 / 2**44, and that by 85 of a value below 85 * 85 one by
// 12337 / 2**20.
bool have_avx2() {
    __builtin_cpu_init();  // this runs among the library's constructors
    return __builtin_cpu_supports("avx2");
}
const bool kHaveAvx2 = have_avx2();

__attribute__((target("avx2"))) inline __m256i div_pair(__m256i x) {
    const __m256i magic = _mm256_set1_epi32(static_cast<int>(2434904643u));
    __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(x, magic), 44);
    __m256i odd = _mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), magic), 44);
    return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// Digit values (bytes 0..84) to their characters.
__attribute__((target("avx2"))) inline __m256i to_chars(__m256i d) {
    const __m256i tail_low = _mm256_setr_epi8('!', '#', '$', '%', '&', '(', ')', '*', '+', '-', ';', '<', '=', '>',
                                              '?', '@', '!', '#', '$', '%', '&', '(', ')', '*', '+', '-', ';', '<',
                                              '=', '>', '?', '@');
    const __m256i tail_high = _mm256_setr_epi8('^', '_', '`', '{', '|', '}', '~', 0, 0, 0, 0, 0, 0, 0, 0, 0, '^', '_',
                                               '`', '{', '|', '}', '~', 0, 0, 0, 0, 0, 0, 0, 0, 0);
    // 0-9 -> '0'-'9', 10-35 -> 'A'-'Z', 36-61 -> 'a'-'z'
    __m256i offset = _mm256_set1_epi8('0');
    offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpgt_epi8(d, _mm256_set1_epi8(9)), _mm256_set1_epi8(7)));
    offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpgt_epi8(d, _mm256_set1_epi8(35)), _mm256_set1_epi8(6)));
    __m256i plain = _mm256_add_epi8(d, offset);
    // 62-84: looked up; a negative index gives 0 and is not chosen
    __m256i index = _mm256_sub_epi8(d, _mm256_set1_epi8(62));
    __m256i low = _mm256_shuffle_epi8(tail_low, index);
    __m256i high = _mm256_shuffle_epi8(tail_high, _mm256_sub_epi8(index, _mm256_set1_epi8(16)));
    __m256i tail = _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi8(index, _mm256_set1_epi8(15)));
    return _mm256_blendv_epi8(plain, tail, _mm256_cmpgt_epi8(d, _mm256_set1_epi8(61)));
}

// The digits of eight groups: the first four of each group as the bytes of
// a 32-bit lane (first digit lowest), and the fifth digits as 32-bit lanes.
struct Digits8 {
    __m256i head, fifth;
};

__attribute__((target("avx2"))) inline Digits8 digits8(const unsigned char* in) {
    const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                               6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i pair = _mm256_set1_epi32(85 * 85);
    const __m256i by85 = _mm256_set1_epi16(12337);
    const __m256i d85 = _mm256_set1_epi16(85);
    __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)), byte_swap);
    __m256i high = div_pair(v);
    __m256i low = _mm256_sub_epi32(v, _mm256_mullo_epi32(high, pair));
    // high < 85**3 is exact in a float; the half keeps exact multiples of
    // 85 * 85 from rounding down
    __m256i first = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(high), _mm256_set1_ps(0.5f)),
                                                      _mm256_set1_ps(1.0f / (85 * 85))));
    __m256i middle = _mm256_sub_epi32(high, _mm256_mullo_epi32(first, pair));
    // middle and low (< 85 * 85) as 16-bit lanes: m0-m3 l0-l3 | m4-m7 l4-l7,
    // each split into its two digits, the more significant in the low byte
    __m256i both = _mm256_packus_epi32(middle, low);
    __m256i tens = _mm256_srli_epi16(_mm256_mulhi_epu16(both, by85), 4);
    __m256i ones = _mm256_sub_epi16(both, _mm256_mullo_epi16(tens, d85));
    __m256i digits = _mm256_or_si256(tens, _mm256_slli_epi16(ones, 8));
    __m256i middle_digits = _mm256_unpacklo_epi16(digits, _mm256_setzero_si256());
    __m256i low_digits = _mm256_unpackhi_epi16(digits, _mm256_setzero_si256());
    Digits8 d;
    d.head = _mm256_or_si256(first, _mm256_or_si256(_mm256_slli_epi32(middle_digits, 8),
                                                    _mm256_slli_epi32(low_digits, 24)));
    d.fifth = _mm256_srli_epi32(low_digits, 8);
    return d;
}

// Stores eight groups: the characters of their first four digits as the
// bytes of 32-bit lanes, and of their fifth digits as the low byte of 32-bit
// lanes (the other bytes are not used).  Writes 6 bytes past the 40.
__attribute__((target("avx2"))) inline void store8(__m256i head, __m256i fifth, char* o) {
    const __m256i squeeze = _mm256_setr_epi8(0, 1, 2, 3, 4, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4,
                                             8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1);
    // groups 0, 1 | 4, 5 and 2, 3 | 6, 7 as 8-byte lanes, then 5 bytes each
    __m256i a = _mm256_shuffle_epi8(_mm256_unpacklo_epi32(head, fifth), squeeze);
    __m256i b = _mm256_shuffle_epi8(_mm256_unpackhi_epi32(head, fifth), squeeze);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 10), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 20), _mm256_extracti128_si256(a, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 30), _mm256_extracti128_si256(b, 1));
}

// Encodes blocks of 32 groups while two more groups follow each block (its
// last 16-byte store reaches 6 bytes past it); returns the groups done.  The
// fifth digits of four times eight groups share one vector of characters.
__attribute__((target("avx2"))) Py_ssize_t encode_avx2(const unsigned char* in, Py_ssize_t groups, char* out) {
    Py_ssize_t g = 0;
    for (; g + 34 <= groups; g += 32) {
        Digits8 d0 = digits8(in + 4 * g), d1 = digits8(in + 4 * g + 32);
        Digits8 d2 = digits8(in + 4 * g + 64), d3 = digits8(in + 4 * g + 96);
        __m256i fifths = to_chars(_mm256_or_si256(
            _mm256_or_si256(d0.fifth, _mm256_slli_epi32(d1.fifth, 8)),
            _mm256_or_si256(_mm256_slli_epi32(d2.fifth, 16), _mm256_slli_epi32(d3.fifth, 24))));
        char* o = out + 5 * g;
        store8(to_chars(d0.head), fifths, o);
        store8(to_chars(d1.head), _mm256_srli_epi32(fifths, 8), o + 40);
        store8(to_chars(d2.head), _mm256_srli_epi32(fifths, 16), o + 80);
        store8(to_chars(d3.head), _mm256_srli_epi32(fifths, 24), o + 120);
    }
    return g;
}
#endif

void encode(const unsigned char* in, Py_ssize_t n, char* out) {
    Py_ssize_t groups = n / 4;
    Py_ssize_t g = 0;
#if defined(__x86_64__)
    if (kHaveAvx2) g = encode_avx2(in, groups, out);
#endif
    // One 8-byte store per group; the 3 bytes past its digits are written
    // over by the next group, so the last group is stored on its own.
    for (; g + 1 < groups; ++g) {
        std::uint64_t word = group_digits(in + 4 * g);
        std::memcpy(out + 5 * g, &word, 8);
    }
    for (; g < groups; ++g) encode_group(in + 4 * g, out + 5 * g);
    if (Py_ssize_t rest = n % 4) {
        unsigned char last[4] = {0, 0, 0, 0};
        char digits[5];
        std::memcpy(last, in + 4 * groups, rest);
        encode_group(last, digits);
        std::memcpy(out + 5 * groups, digits, rest + 1);
    }
}

// The group's value; kBad or more when a character is not a digit, 2**32 or
// more when the group overflows.
inline std::uint64_t group_value(const unsigned char* s) {
    const auto& v = kTables.value;
    return v[0][s[0]] + v[1][s[1]] + v[2][s[2]] + v[3][s[3]] + v[4][s[4]];
}

inline void put_group(std::uint64_t value, unsigned char* out) {
    std::uint32_t w = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(out, &w, 4);
}

#if defined(__x86_64__)
// Characters to their digits; anything else to a byte with its top bit set.
__attribute__((target("avx2"))) inline __m256i to_digits(__m256i c) {
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    __m256i column = _mm256_and_si256(c, nibble);
    __m256i row = _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble);
    __m256i digits = _mm256_set1_epi8(-1);
    for (int r = 0; r < 6; ++r) {
        __m256i table = _mm256_load_si256(reinterpret_cast<const __m256i*>(kTables.by_nibble[r]));
        __m256i here = _mm256_cmpeq_epi8(row, _mm256_set1_epi8(static_cast<char>(r + 2)));
        digits = _mm256_blendv_epi8(digits, _mm256_shuffle_epi8(table, column), here);
    }
    // a byte of 128 or more has a row of 8 or more: no table, stays -1
    return digits;
}

// Decodes blocks of eight groups while two more groups follow each block
// (its last 16-byte load reaches 6 bytes past it); returns the groups done,
// or -1 when one of them is wrong.
__attribute__((target("avx2"))) Py_ssize_t decode_avx2(const unsigned char* in, Py_ssize_t groups,
                                                       unsigned char* out) {
    // two groups of five digits -> their first four digits as two 32-bit
    // lanes, then their fifth digits as two more
    const __m256i split = _mm256_setr_epi8(0, 1, 2, 3, 5, 6, 7, 8, 4, -1, -1, -1, 9, -1, -1, -1, 0, 1, 2, 3, 5, 6, 7,
                                           8, 4, -1, -1, -1, 9, -1, -1, -1);
    const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7,
                                               6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i times85 = _mm256_set1_epi16(85 | 1 << 8);  // bytes 85, 1
    const __m256i times_pair = _mm256_set1_epi32(85 * 85 | 1 << 16);
    const __m256i d85 = _mm256_set1_epi32(85);
    const __m256i head_limit = _mm256_set1_epi32(0xFFFFFFFFu / 85);
    __m256i faults = _mm256_setzero_si256();
    Py_ssize_t g = 0;
    for (; g + 10 <= groups; g += 8) {
        const unsigned char* s = in + 5 * g;
        auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        // groups 0, 1 | 4, 5 and 2, 3 | 6, 7
        __m256i a = _mm256_shuffle_epi8(to_digits(_mm256_set_m128i(load(s + 20), load(s))), split);
        __m256i b = _mm256_shuffle_epi8(to_digits(_mm256_set_m128i(load(s + 30), load(s + 10))), split);
        __m256i heads = _mm256_unpacklo_epi64(a, b);  // d0-d3 of groups 0-3 | 4-7
        __m256i fifths = _mm256_unpackhi_epi64(a, b);
        faults = _mm256_or_si256(faults, _mm256_or_si256(heads, fifths));
        __m256i head = _mm256_madd_epi16(_mm256_maddubs_epi16(heads, times85), times_pair);
        // head * 85 + fifth overflows 32 bits exactly when head + (fifth > 0) > limit
        __m256i nonzero = _mm256_cmpgt_epi32(fifths, _mm256_setzero_si256());
        faults = _mm256_or_si256(faults, _mm256_cmpgt_epi32(_mm256_sub_epi32(head, nonzero), head_limit));
        __m256i value = _mm256_add_epi32(_mm256_mullo_epi32(head, d85), fifths);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * g), _mm256_shuffle_epi8(value, byte_swap));
    }
    // a digit byte with its top bit set, or an overflowing group
    if (_mm256_movemask_epi8(faults) != 0) return -1;
    return g;
}
#endif

// Fills `out`; returns false when some group is wrong (nothing more is said:
// the caller looks for the first fault when it needs to report one).
bool decode(const unsigned char* in, Py_ssize_t n, unsigned char* out) {
    Py_ssize_t groups = n / 5;
    std::uint64_t seen = 0;
    Py_ssize_t g = 0;
#if defined(__x86_64__)
    if (kHaveAvx2) {
        g = decode_avx2(in, groups, out);
        if (g < 0) return false;
    }
#endif
    for (; g < groups; ++g) {
        std::uint64_t value = group_value(in + 5 * g);
        seen |= value;
        put_group(value, out + 4 * g);
    }
    if (Py_ssize_t rest = n % 5) {
        unsigned char last[5] = {'~', '~', '~', '~', '~'};
        unsigned char bytes[4];
        std::memcpy(last, in + 5 * groups, rest);
        std::uint64_t value = group_value(last);
        seen |= value;
        put_group(value, bytes);
        std::memcpy(out + 4 * groups, bytes, rest - 1);
    }
    return (seen >> 32) == 0;
}

// Raises the error base64.b85decode gives for the first wrong group.
[[noreturn]] void raise_first_fault(const unsigned char* in, Py_ssize_t n) {
    for (Py_ssize_t start = 0; start < n; start += 5) {
        unsigned char group[5] = {'~', '~', '~', '~', '~'};
        std::memcpy(group, in + start, n - start < 5 ? n - start : 5);
        for (int j = 0; j < 5; ++j) {
            if (kTables.value[0][group[j]] == kBad)
                tarn::raise(PyExc_ValueError, "bad base85 character at position %zd", start + j);
        }
        if (group_value(group) >> 32)
            tarn::raise(PyExc_ValueError, "base85 overflow in hunk starting at byte %zd", start);
    }
    tarn::raise(PyExc_SystemError, "base85 text judged wrong without a fault");
}

// -- functions ---------------------------------------------------------------

Py_ssize_t text_length(Py_ssize_t n) {
    if (n > PY_SSIZE_T_MAX / 5 * 4 - 4) throw std::bad_alloc();
    return n / 4 * 5 + (n % 4 ? n % 4 + 1 : 0);
}

py::object b85encode(Ctx&, py::handle data) {
    tarn::ByteView in(data, "data", false);
    unsigned char* out;
    py::bytes text = tarn::new_bytes(text_length(in.size()), out);
    encode(in.data(), in.size(), reinterpret_cast<char*>(out));
    return std::move(text);
}

py::object b85encode_str(Ctx&, py::handle data) {
    tarn::ByteView in(data, "data", false);
    char* out;
    py::str text = tarn::new_ascii(text_length(in.size()), out);
    encode(in.data(), in.size(), reinterpret_cast<char*>(out));
    return std::move(text);
}

py::object b85decode(Ctx&, py::handle text) {
    tarn::ByteView in(text, "text", true);
    Py_ssize_t n = in.size();
    unsigned char* out;
    py::bytes data = tarn::new_bytes(n / 5 * 4 + (n % 5 ? n % 5 - 1 : 0), out);
    if (!decode(in.data(), n, out)) raise_first_fault(in.data(), n);
    return std::move(data);
}

// function(*args) as a library call (see tarn/library_call.hpp): for the
// frame codecs' calls into OpenCV.
py::object library_call(Ctx&, py::handle function, py::handle args) {
    if (!PyTuple_CheckExact(args.ptr()))
        tarn::raise(PyExc_TypeError, "library_call() argument 2 must be tuple, not %.200s", Py_TYPE(args.ptr())->tp_name);
    return tarn::library_call([&] { return tarn::steal(TARN_ENTER(PyObject_Call(function.ptr(), args.ptr(), nullptr))); });
}

}  // namespace

TARN_MODULE(_frametext, "Frame text in base85 (the alphabet of base64.b85encode), converted in one pass.") {
    m.def<b85encode>("b85encode", {arg("data")}, nullptr,
                     "base64.b85encode(data) without padding: the base85 text of a bytes-like object, as bytes.");
    m.def<b85encode_str>("b85encode_str", {arg("data")}, nullptr,
                         "The same text as b85encode(data), as a str.");
    m.def<b85decode>("b85decode", {arg("text")}, nullptr,
                     "base64.b85decode(text): the bytes of base85 text given as bytes-like object or ASCII str;\n"
                     "ValueError for a character outside the alphabet or a group of 2**32 or more.");
    m.def<library_call>("library_call", {arg("function"), arg("args")}, nullptr,
                        "function(*args) for a call into OpenCV, which a thread must not be inside of while the\n"
                        "interpreter shuts down: such calls under way are waited for at exit, later ones wait\n"
                        "for the process to end.");
    tarn::guard_library_calls();
}
