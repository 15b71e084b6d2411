/*
 * Turns a requested path into the bytes of an embedded file. serve walks a list of candidate
 * paths, get normalises each into a table key, find makes a single hash probe, and
 * brotli_decompress unpacks the hit. Nothing is cached, so each successful get decompresses again.
 * The table holds only a pointer to the embedded data, which must outlive it.
 */
#include "asset_table.hpp"

#include <brotli/decode.h>

#include "asset_hash.hpp"

namespace ferncove::webhost {

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len = 0;
        // The narrowed ranges reject overlong forms (after E0 and F0), surrogates (after ED) and
        // values above U+10FFFF (after F4). Bytes that cannot start a sequence, such as 80, C0 or
        // F5, leave len at 0.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) len = 1;
        else if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        std::size_t good = 0;  // bytes of a valid prefix
        if (len == 1) good = 1;
        else if (len > 1) {
            good = 1;
            // Stops at the first bad byte or at the end of input. For E2 82 41, len is 3 and good
            // ends at 2, so one U+FFFD replaces two bytes and 41 is then read as "A".
            for (std::size_t k = 1; k < len && i + k < n; ++k) {
                unsigned char b = p[i + k];
                if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
                ++good;
            }
        }
        if (len != 0 && good == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // One replacement character for the longest invalid prefix (at least one byte).
            out += "\xEF\xBF\xBD";
            i += good == 0 ? 1 : good;
        }
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored) {
    constexpr std::size_t kWindow = 4096;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(stored.size());
    std::uint8_t buf[kWindow];
    std::size_t pos = 0;
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    for (;;) {
        // A 5000-byte stream is fed as 4096 and then 904 bytes; the inner loop drains the output
        // of one chunk before the next is offered.
        std::size_t chunk = std::min(kWindow, stored.size() - pos);
        const std::uint8_t* in = stored.data() + pos;
        std::size_t avail_in = chunk;
        do {
            std::uint8_t* next_out = buf;
            std::size_t avail_out = kWindow;
            r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
            out.insert(out.end(), buf, next_out);
        } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        pos += chunk - avail_in;
        if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || pos >= stored.size()) break;
    }
    BrotliDecoderDestroyInstance(st);
    // A truncated stream runs out of input while the decoder still wants more, so the partial
    // output is dropped here. Empty input ends the same way.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    // Without this check the mask below would wrap around to all ones and index an empty span.
    if (data_->slots.empty()) return nullptr;
    // The mask works as a modulo only because the slot count is a power of two: with 8 slots it is
    // 7 and keeps the low three bits.
    auto slot = asset_slot_hash(key, data_->seed) & (data_->slots.size() - 1);
    auto idx = data_->slots[slot];
    if (idx < 0) return nullptr;
    const auto& e = data_->entries[static_cast<std::size_t>(idx)];
    // An unknown path can land on an occupied slot, so the key itself has to be compared.
    return e.key == key ? &e : nullptr;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
    std::string key = utf8_lossy(path);
    if (!key.starts_with('/')) key.insert(key.begin(), '/');
    const EmbeddedAsset* e = find(key);
    if (!e) return std::nullopt;
    return brotli_decompress(e->stored);
}

CspHashes AssetTable::script_hashes() const {
    CspHashes h;
    for (auto t : data_->script_hashes) h.global.push_back({CspHash::Kind::Script, std::string(t)});
    return h;
}

std::optional<AssetTable::Served> AssetTable::serve(std::string_view path) const {
    std::string p(path);
    // Order matters: an exact file wins, and the index page catches whatever is left. An empty
    // path misses as "/" and "/.html", then hits "/index.html" on the third try if that file
    // exists.
    const std::string tries[] = {p, p + ".html", p + "/index.html", "index.html"};
    for (const auto& t : tries) {
        if (auto bytes = get(t)) {
            std::string key = t.starts_with('/') ? t : "/" + t;
            return Served{std::move(key), std::move(*bytes)};
        }
    }
    return std::nullopt;
}

std::string_view content_type_for(std::string_view key) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"},         {".js", "text/javascript"},  {".mjs", "text/javascript"},
        {".css", "text/css"},           {".svg", "image/svg+xml"},   {".woff2", "font/woff2"},
        {".woff", "font/woff"},         {".ttf", "font/ttf"},        {".otf", "font/otf"},
        {".json", "application/json"},  {".png", "image/png"},       {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},     {".webp", "image/webp"},
        {".wasm", "application/wasm"},  {".txt", "text/plain"},      {".map", "application/json"},
    };
    // The comparison is case-sensitive, so ".PNG" falls through to the default. Row order is free,
    // because each extension starts with its dot and none is the ending of another.
    for (const auto& t : kTypes)
        if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.type;
    return "application/octet-stream";
}

}  // namespace ferncove::webhost
