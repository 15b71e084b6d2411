#pragma once
// Mod archives (ZIP, through libzip): opening one from memory or from a file, the reader's error
// texts, and unpacking every safe entry below a target folder.
#include <sys/types.h>
#include <zip.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ferncove {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileClose>;

// An opened archive. Releasing it closes its file (file variant).
class ZipArchive {
public:
    ZipArchive(zip_t* za, std::vector<bool> name_has_nul)
        : za_(za), name_has_nul_(std::move(name_has_nul)) {}
    zip_t* get() const { return za_.get(); }
    std::uint64_t size() const;
    // libzip shows a NUL in a stored name as a blank; the raw central directory tells them apart.
    bool name_has_nul(std::uint64_t index) const {
        return index < name_has_nul_.size() && name_has_nul_[index];
    }

private:
    std::unique_ptr<zip_t, ZipDiscard> za_;
    std::vector<bool> name_has_nul_;
};

// The reader's text for a failure to open an archive or an entry:
// "invalid Zip archive: {}", "unsupported Zip archive: {}" or "i/o error: {}".
std::string zip_reader_error_text(const zip_error_t* err);
// The text for a failure while reading an entry's content: "Invalid checksum" for a CRC-32
// mismatch, the system's text for a read error.
std::string zip_read_error_text(const zip_error_t* err);

// The bytes must stay alive and unchanged as long as the archive.
std::expected<ZipArchive, std::string> open_zip_from_memory(std::span<const std::uint8_t> bytes);
// Opens the file for reading (failure: the system's text), then the archive over it.
std::expected<ZipArchive, std::string> open_zip_from_file(const std::filesystem::path& path);

// Opens entry index for reading. Only stored and Deflate entries open; an encrypted entry never
// does (there is no password).
std::expected<ZipEntry, std::string> open_zip_entry(const ZipArchive& archive, std::uint64_t index);

// The entry's name as stored: UTF-8 when flagged so, code page 437 otherwise.
std::string zip_stored_name(const ZipArchive& archive, std::uint64_t index);

// The stored name when it stays below its starting point: no NUL, not absolute, never climbing
// above the start ("." passes, ".." steps back up). Not simplified. "\" is an ordinary character.
std::optional<std::string_view> safe_relative_path(std::string_view stored_name, bool has_nul = false);

// Unix permission bits recorded for an entry, or nothing (no attributes, or made on a system other
// than Unix or MS-DOS).
std::optional<mode_t> zip_unix_mode(const ZipArchive& archive, std::uint64_t index);

// Writes every safe entry of the archive below target (which must exist), in central-directory
// order; unsafe names are passed over silently. Never creates a link: every entry becomes a
// folder or a regular file. Stops at the first failure and undoes nothing. Takes the archive over.
std::expected<void, std::string> extract_zip_from_reader(ZipArchive archive,
                                                         const std::filesystem::path& target);

}  // namespace ferncove
