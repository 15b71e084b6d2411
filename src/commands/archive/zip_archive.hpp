#pragma once
// Mod archives (ZIP, through libzip): opening one from memory, from a file or from an entry of
// another archive, its entries, names and modes, and the reader's error texts.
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

namespace ferncove {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipEntry = std::unique_ptr<zip_file_t, ZipFileClose>;

// Where an archive's bytes come from; it can make a fresh libzip source over them.
struct ZipOrigin;
// What our own reading of the central directory found that libzip does not show.
struct ZipDirectory;

// An opened archive. Releasing the last handle on it closes its file (file variant).
class ZipArchive {
public:
    ZipArchive(zip_t* za, std::shared_ptr<const ZipOrigin> origin, std::shared_ptr<const ZipDirectory> dir);
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    zip_t* get() const { return za_.get(); }
    std::uint64_t size() const;
    // libzip shows a NUL in a stored name as a blank; the raw central directory tells them apart.
    bool name_has_nul(std::uint64_t index) const;
    // Another handle on the same bytes, for reading entries on another thread. None when the
    // bytes can only be read by inflating them again from the start (an entry of another archive).
    std::optional<ZipArchive> reopen() const;
    bool can_reopen() const;

private:
    friend std::string zip_shown_name(const ZipArchive&, std::uint64_t, std::string_view);
    std::unique_ptr<zip_t, ZipDiscard> za_;
    std::shared_ptr<const ZipOrigin> origin_;
    std::shared_ptr<const ZipDirectory> dir_;
};

// The reader's text for a failure to open an archive or an entry:
// "invalid Zip archive: {}", "unsupported Zip archive: {}" or "i/o error: {}".
std::string zip_reader_error_text(const zip_error_t* err);
// The text for a failure while reading an entry's content: "Invalid checksum" for a CRC-32
// mismatch, the system's text for a read error.
std::string zip_read_error_text(const zip_error_t* err);
// An archive whose central directory reads differently to libzip and to us (a second end record
// hidden in the comment, say) is refused: which entries it holds is not certain.
inline constexpr std::string_view kZipInconsistent = "invalid Zip archive: inconsistent central directory";

// The bytes must stay alive and unchanged as long as the archive.
std::expected<ZipArchive, std::string> open_zip_from_memory(std::span<const std::uint8_t> bytes);
// Opens the file for reading (failure: the system's text), then the archive over it.
std::expected<ZipArchive, std::string> open_zip_from_file(const std::filesystem::path& path);
// The content of entry index of outer, itself an archive, read as a stream: nothing is held whole
// (seeking back inflates again from the start). outer must outlive the result. A failure to read
// the content ("Invalid checksum", say) is answered as such.
std::expected<ZipArchive, std::string> open_zip_from_entry(const ZipArchive& outer, std::uint64_t index);

// The part of opening entry index that its directory record decides (size: where its unpacked
// size goes, when the record tells it).
std::expected<void, std::string> check_zip_entry_openable(const ZipArchive& archive, std::uint64_t index,
                                                          std::uint64_t* size = nullptr);
// Opens entry index for reading. Only stored and Deflate entries open; an encrypted entry never
// does (there is no password).
std::expected<ZipEntry, std::string> open_zip_entry(const ZipArchive& archive, std::uint64_t index);

// The entry's name as stored: UTF-8 when flagged so, code page 437 otherwise.
std::string zip_stored_name(const ZipArchive& archive, std::uint64_t index);
// name (the stored name, or one made from it without changing its length) with every NUL that
// the stored name holds shown as "\0" instead of the reader's blank.
std::string zip_shown_name(const ZipArchive& archive, std::uint64_t index, std::string_view name);

// The stored name when it stays below its starting point: no NUL, not absolute, never climbing
// above the start ("." passes, ".." steps back up). Not simplified. "\" is an ordinary character.
std::optional<std::string_view> safe_relative_path(std::string_view stored_name, bool has_nul = false);

// Unix permission bits recorded for an entry, or nothing (no attributes, or made on a system other
// than Unix or MS-DOS).
std::optional<mode_t> zip_unix_mode(const ZipArchive& archive, std::uint64_t index);

}  // namespace ferncove
