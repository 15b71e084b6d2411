/*
 * Turns a list of entries into the bytes of a complete ZIP archive held in memory. One pass over
 * the entries appends local headers and payloads to the output, while a second buffer collects the
 * matching central directory records. That buffer and the end record follow after the loop,
 * because the directory needs the offsets found on the way. Flags are written as given, so an
 * entry flagged as encrypted still holds plain content.
 */
#pragma once
// Hand-built ZIP archives for the tests: every byte of the central directory is ours, so names
// with NUL bytes, CP437 names, encryption flags, odd methods and bad checksums are easy to make.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove::test {

using Bytes = std::vector<std::uint8_t>;

// The high byte names the host system; the low byte stays zero so that version 20 can be ORed in
// later: 0x0300 | 20 gives 0x0314.
inline constexpr std::uint16_t kMadeByUnix = 3 << 8;
inline constexpr std::uint16_t kMadeByDos = 0;
inline constexpr std::uint16_t kMadeByNtfs = 11 << 8;

struct ZipItem {
    std::string name;           // raw bytes of the stored name
    std::string data;           // uncompressed content
    std::uint16_t method = 0;   // 0 stored, 8 Deflate (written as stored Deflate blocks), other: raw
    std::uint16_t flags = 0;    // bit 0 encrypted, bit 11 UTF-8 name
    std::uint16_t made_by = kMadeByUnix;
    std::uint32_t external = 0;
    bool bad_crc = false;
};

// The lookup table is built on the first call and then reused. Empty input gives 0, since the
// start value and the final XOR cancel out.
inline std::uint32_t crc32_of(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// The Unix mode sits in the upper half of the external attributes: octal 0100644 is 0x81A4 and
// becomes 0x81A40000.
inline std::uint32_t unix_attr(std::uint32_t mode) { return mode << 16; }

inline Bytes make_raw_zip(const std::vector<ZipItem>& items, std::string_view comment = {}) {
    Bytes out, cd;
    auto put16 = [](Bytes& b, std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04.
    auto put32 = [&](Bytes& b, std::uint32_t v) {
        put16(b, v & 0xFFFF);
        put16(b, v >> 16);
    };
    auto put = [](Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); };
    for (const auto& it : items) {
        std::string payload = it.data;
        if (it.method == 8) {
            // A valid Deflate stream made of stored blocks: inflated by the reader like any other.
            payload.clear();
            size_t pos = 0;
            // The body runs once even for empty content, which still needs a final block: 01 00 00
            // ff ff.
            do {
                const size_t n = std::min<size_t>(65535, it.data.size() - pos);
                // A stored block holds at most 65535 bytes, so 70000 bytes become blocks of 65535
                // and 4465, and just the second is marked final.
                const bool last = pos + n == it.data.size();
                payload.push_back(static_cast<char>(last ? 1 : 0));
                payload.push_back(static_cast<char>(n & 0xFF));
                payload.push_back(static_cast<char>(n >> 8));
                // The length is repeated as its one's complement: 5 is written as 05 00 fa ff.
                payload.push_back(static_cast<char>(~n & 0xFF));
                payload.push_back(static_cast<char>((~n >> 8) & 0xFF));
                payload.append(it.data, pos, n);
                pos += n;
            } while (pos < it.data.size());
        }
        // Flipping one bit guarantees a mismatch, and both headers carry the same wrong value.
        const std::uint32_t crc = crc32_of(it.data) ^ (it.bad_crc ? 1u : 0u);
        const auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, it.flags);
        put16(out, it.method);
        put16(out, 0);
        put16(out, 0x21);  // 1980-01-01
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(payload.size()));
        put32(out, static_cast<std::uint32_t>(it.data.size()));
        put16(out, static_cast<std::uint32_t>(it.name.size()));
        put16(out, 0);
        put(out, it.name);
        put(out, payload);

        put32(cd, 0x02014b50);
        put16(cd, it.made_by | 20);
        put16(cd, 20);
        put16(cd, it.flags);
        put16(cd, it.method);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, crc);
        put32(cd, static_cast<std::uint32_t>(payload.size()));
        put32(cd, static_cast<std::uint32_t>(it.data.size()));
        put16(cd, static_cast<std::uint32_t>(it.name.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, it.external);
        put32(cd, offset);
        put(cd, it.name);
    }
    // Taken before the directory is appended, while the size of the output is still where the
    // directory will start.
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out.insert(out.end(), cd.begin(), cd.end());
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(items.size()));
    put16(out, static_cast<std::uint32_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cd_offset);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    put(out, comment);
    return out;
}

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace ferncove::test
