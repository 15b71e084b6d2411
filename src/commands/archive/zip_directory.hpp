#pragma once
// Our own reading of an archive's central directory, beside libzip's: what libzip does not show
// (a NUL in a stored name), and a refusal where the two readings differ.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ferncove {

// The size of the end record, the least an archive holds.
inline constexpr std::size_t kEocdSize = 22;

struct ZipDirectory {
    std::vector<bool> name_has_nul;
    // The raw stored names that hold a NUL, to show them as they are.
    std::unordered_map<std::uint64_t, std::string> raw_names;
};

// Random access to the archive's bytes for our own reading of its directory.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    virtual std::uint64_t total() const = 0;
    // Reads len bytes at offset into out; false when they are not all there.
    virtual bool read_at(std::uint64_t offset, size_t len, std::uint8_t* out) = 0;
};

// Walks the central directory from its end record, as libzip does, and compares each entry with
// what libzip read: the same number of entries, and per entry the same name (a NUL read as the
// blank libzip makes of it), checksum and packed size. Records which names hold a NUL.
// A difference is kZipInconsistent.
std::expected<std::shared_ptr<ZipDirectory>, std::string> read_zip_directory(zip_t* za, ByteReader& bytes);

}  // namespace ferncove
