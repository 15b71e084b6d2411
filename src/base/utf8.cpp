/*
 * Tells whether a byte string is well-formed UTF-8: it skips ASCII eight bytes at a time, then
 * judges one longer sequence by its lead byte and goes back to the fast loop.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ferncove {

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // Runs of ASCII, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            if (word & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        unsigned lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        // The narrowed second byte refuses overlong forms (after e0 and f0), surrogates (after ed)
        // and values above U+10FFFF (after f4): ed a0 80, which would be U+D800, fails because a0
        // is above 9f.
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c == 0xe0) len = 3, lo = 0xa0;
        else if (c >= 0xe1 && c <= 0xec) len = 3;
        else if (c == 0xed) len = 3, hi = 0x9f;
        else if (c >= 0xee && c <= 0xef) len = 3;
        else if (c == 0xf0) len = 4, lo = 0x90;
        else if (c >= 0xf1 && c <= 0xf3) len = 4;
        else if (c == 0xf4) len = 4, hi = 0x8f;
        else return false;
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int k = 2; k < len; ++k)
            if (p[k] < 0x80 || p[k] > 0xbf) return false;
        p += len;
    }
    return true;
}

}  // namespace ferncove
