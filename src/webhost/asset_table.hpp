#pragma once
// The embedded asset table: the page's build output, each file one Brotli stream inside the
// program, found by its path in one hash and one comparison.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove::webhost {

struct EmbeddedAsset {
    std::string_view key;                 // path below the page's build folder, with a leading "/"
    std::span<const unsigned char> stored;  // one Brotli stream of the whole file
    std::size_t size;                     // decompressed length
};

// What ferncove-embed-assets writes.
struct EmbeddedAssets {
    std::span<const EmbeddedAsset> entries;
    std::span<const std::int32_t> slots;  // entry index or -1; a power of two long
    std::uint64_t seed;
    std::span<const std::string_view> script_hashes;
};

struct CspHash {
    enum class Kind { Script, Style } kind;
    std::string text;  // "'sha256-<base64>'"
};

struct CspHashes {
    std::vector<CspHash> global;
    std::map<std::string, std::vector<CspHash>> per_document;
};

class AssetTable {
public:
    explicit AssetTable(const EmbeddedAssets& data) : data_(&data) {}

    void setup() {}
    // The decompressed file for a path ("index.html" and "/index.html" alike), or none.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
    std::span<const EmbeddedAsset> iterate() const { return data_->entries; }
    CspHashes script_hashes() const;

    // The answer to one request of the web view: the first of path, path + ".html",
    // path + "/index.html" and "index.html" that exists, with the key it was found under.
    struct Served {
        std::string key;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<Served> serve(std::string_view path) const;

private:
    const EmbeddedAsset* find(std::string_view key) const;
    const EmbeddedAssets* data_;
};

// The path as text with each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Brotli stream to bytes through 4096-byte input and output windows; none when it does not decode.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored);

// The Content-Type of a served file, by its extension.
std::string_view content_type_for(std::string_view key);

// The page's build output, compiled in.
extern const EmbeddedAssets page_assets;

}  // namespace ferncove::webhost
