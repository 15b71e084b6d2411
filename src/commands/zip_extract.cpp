/*
 * Opens ZIP archives through libzip, from memory or from a file, and unpacks them below a target
 * folder. Both openers walk the raw central directory themselves to record which names hold a NUL,
 * let libzip open the same bytes, and join the two results in a ZipArchive. Extraction then goes
 * by entry index: it opens the entry, checks its name, creates the folder or file, copies the
 * content and sets the mode. Failures come back as display text, with one mapping for opening and
 * another for reading content.
 */
#include "zip_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "copy_dir.hpp"
#include "os_error.hpp"
#include "unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

// Shared by the size checks of both openers and by ZIP_ER_NOZIP, so a file that is too short and
// one without an end record give the same text.
constexpr std::string_view kNoEocd = "invalid Zip archive: Could not find EOCD";
// Length of the end-of-central-directory record without its trailing comment, and so the least an
// archive can have.
constexpr size_t kEocdSize = 22;
constexpr size_t kCopyBuffer = 256 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;

// Works on a copy because zip_error_strerror stores the string it builds inside the error it is
// given, and err is const. The text has to be copied into s before zip_error_fini frees it.
std::string libzip_text(const zip_error_t* err) {
    zip_error_t copy;
    zip_error_init_with_code(&copy, zip_error_code_zip(err));
    copy.sys_err = zip_error_code_system(err);
    std::string s = zip_error_strerror(&copy);
    zip_error_fini(&copy);
    return s;
}

// Prefers the errno kept in err, but only when the code is of the system kind and not zero;
// otherwise the fallback, EIO in both callers, supplies the text.
std::string system_text(const zip_error_t* err, int fallback_errno) {
    if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0)
        return os_error_text(zip_error_code_system(err));
    return os_error_text(fallback_errno);
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Built by shifts, so neither the host's byte order nor the pointer's alignment matters: the bytes
// 50 4b 05 06 give 0x06054b50.
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads len bytes at offset into out; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, size_t len, std::uint8_t* out)>;

// Which central-directory entries have a NUL byte in their raw name. libzip replaces such a byte
// by a blank, which would turn an unusable name into a usable one. Empty when the directory cannot
// be walked here; libzip then decides on its own.
std::vector<bool> scan_names_for_nul(std::uint64_t total, const ReadAt& read_at) {
    if (total < kEocdSize) return {};
    // The record's comment length is a 16-bit field, so the record starts within the last 22 +
    // 65535 = 65557 bytes.
    const size_t tail_len = static_cast<size_t>(std::min<std::uint64_t>(total, kEocdSize + 0xFFFF));
    std::vector<std::uint8_t> tail(tail_len);
    const std::uint64_t tail_start = total - tail_len;
    if (!read_at(tail_start, tail_len, tail.data())) return {};
    size_t eocd = std::string::npos;
    // Searches backwards from the last offset where a whole record fits. The decrement inside the
    // condition lets the unsigned index reach 0 and still stop: with a tail of 22 bytes, i starts
    // at 1 and only offset 0 is tried.
    for (size_t i = tail_len - kEocdSize + 1; i-- > 0;) {
        // The signature alone could also turn up inside a comment, so the comment length found
        // there must fit into the rest of the tail too.
        if (le32(&tail[i]) == 0x06054b50 && i + kEocdSize + le16(&tail[i + 20]) <= tail_len) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return {};
    std::uint64_t count = le16(&tail[eocd + 10]);
    std::uint64_t cd_size = le32(&tail[eocd + 12]);
    std::uint64_t cd_off = le32(&tail[eocd + 16]);
    // A field filled with ones says that the real value is in the ZIP64 end record.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
        // The ZIP64 locator is 20 bytes long and sits directly before the end record; its bytes 8
        // to 15 hold the file offset of the ZIP64 record read next.
        if (eocd < 20 || le32(&tail[eocd - 20]) != 0x07064b50) return {};
        std::uint8_t z64[56];
        if (!read_at(le64(&tail[eocd - 20 + 8]), sizeof z64, z64) || le32(z64) != 0x06064b50) return {};
        count = le64(z64 + 32);
        cd_size = le64(z64 + 40);
        cd_off = le64(z64 + 48);
    }
    // A directory larger than this is not walked twice; such archives are not mods.
    if (cd_size > (64u << 20) || cd_off + cd_size > total || count > cd_size / 46) return {};
    std::vector<std::uint8_t> cd(static_cast<size_t>(cd_size));
    if (!read_at(cd_off, cd.size(), cd.data())) return {};
    std::vector<bool> has_nul;
    // The check above keeps this reservation small: with at least 46 bytes per header, a directory
    // of 460 bytes cannot announce more than 10 entries.
    has_nul.reserve(static_cast<size_t>(count));
    size_t pos = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        // A header is 46 fixed bytes followed by name, extra field and comment. With lengths 10, 4
        // and 0 the next header starts at pos + 60. A header that does not fit discards the flags
        // gathered so far as well, since a partial list would be of no use to checked_scan.
        if (pos + 46 > cd.size() || le32(&cd[pos]) != 0x02014b50) return {};
        const size_t name_len = le16(&cd[pos + 28]);
        const size_t rest = name_len + le16(&cd[pos + 30]) + le16(&cd[pos + 32]);
        if (pos + 46 + rest > cd.size()) return {};
        has_nul.push_back(std::memchr(&cd[pos + 46], 0, name_len) != nullptr);
        pos += 46 + rest;
    }
    return has_nul;
}

// The flags are looked up by libzip's entry index, so they are kept only when there is exactly one
// per entry. On a mismatch the list becomes empty and name_has_nul answers false for every index.
std::vector<bool> checked_scan(zip_t* za, std::vector<bool> scan) {
    const zip_int64_t n = zip_get_num_entries(za, 0);
    if (n < 0 || scan.size() != static_cast<std::uint64_t>(n)) return {};
    return scan;
}

using Result = std::expected<void, std::string>;


// The archive file as a libzip source. libzip seeks before nearly every small read (each entry's
// window does), which through stdio costs a seek and a read call each time; this keeps one large
// buffer and reads with pread, so going back and forth within it is free.
struct FileReader {
    int fd;
    std::uint64_t size;
    std::uint64_t pos = 0;
    std::vector<std::uint8_t> buf;
    std::uint64_t buf_start = 0;
    zip_error_t error{};

    // Serves a read from the buffer, refilling it when pos lies outside. Returns 0 at the end of
    // the file or for an empty request, and may return less than asked when the buffer ends first:
    // with bytes 0 to 262143 buffered, asking for 100 at 262100 gives 44, and the next call
    // refills at 262144.
    zip_int64_t read(std::uint8_t* out, std::uint64_t len) {
        if (pos >= size || len == 0) return 0;
        len = std::min(len, size - pos);
        if (pos < buf_start || pos >= buf_start + buf.size()) {
            // A request as large as the buffer gains nothing from an extra copy; it goes straight
            // to the caller's memory and leaves the buffered range as it was.
            if (len >= kReadBuffer) return read_direct(out, len);
            buf.resize(kReadBuffer);
            const ssize_t n = pread_full(buf.data(), buf.size(), pos);
            if (n < 0) return -1;
            // Trims the buffer to what the file really gave, which the range check above relies on
            // near the end: in a file of 300000 bytes, a fill at 262144 keeps 37856.
            buf.resize(static_cast<size_t>(n));
            buf_start = pos;
            if (n == 0) return 0;
        }
        const auto off = static_cast<size_t>(pos - buf_start);
        const auto n = static_cast<size_t>(std::min<std::uint64_t>(len, buf.size() - off));
        std::memcpy(out, buf.data() + off, n);
        pos += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t read_direct(std::uint8_t* out, std::uint64_t len) {
        const ssize_t n = pread_full(out, static_cast<size_t>(len), pos);
        if (n > 0) pos += static_cast<std::uint64_t>(n);
        return n;
    }

    // Repeats pread until len bytes are there or the file ends, so a short count means end of
    // file. Neither pos nor the descriptor's own offset moves; the callers advance pos. On failure
    // the errno is stored in error and the bytes read so far are not reported.
    ssize_t pread_full(std::uint8_t* out, size_t len, std::uint64_t at) {
        size_t done = 0;
        while (done < len) {
            const ssize_t r = ::pread(fd, out + done, len - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                zip_error_set(&error, ZIP_ER_READ, errno);
                return -1;
            }
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }

    // Entry point for libzip, with state being the FileReader. After a -1 libzip asks for the
    // reason through ZIP_SOURCE_ERROR, so a failing command has to fill self->error before it
    // returns.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<FileReader*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                self->pos = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return self->read(static_cast<std::uint8_t*>(data), len);
            // Leaves the descriptor open, because libzip may open the source again;
            // ZIP_SOURCE_FREE closes it.
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
                if (!st) return -1;
                zip_stat_init(st);
                st->size = self->size;
                st->valid |= ZIP_STAT_SIZE;
                // Success for this command is the size of the filled struct, not 0.
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_SEEK: {
                // Resolves the start, current and end forms of a seek and refuses a target outside
                // the file, which keeps pos between 0 and size.
                const zip_int64_t to = zip_source_seek_compute_offset(self->pos, self->size, data, len, &self->error);
                if (to < 0) return -1;
                self->pos = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(self->pos);
            // The last command for this object: it ends the ownership of both the descriptor and
            // the reader, so nothing may touch self afterwards.
            case ZIP_SOURCE_FREE:
                ::close(self->fd);
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // The -1 ends the variadic list. A command handled above but left out here would
                // not be announced to libzip; seek and tell are what make the source seekable.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

}  // namespace

// libzip answers a null archive, such as one that was moved from, with a negative count; it is
// taken as no entries, so a loop over it ends at once.
std::uint64_t ZipArchive::size() const {
    const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// Switches on the libzip code only; the system errno matters just for the i/o group. Codes not
// listed keep libzip's own wording behind the "invalid Zip archive" prefix.
std::string zip_reader_error_text(const zip_error_t* err) {
    switch (zip_error_code_zip(err)) {
        case ZIP_ER_NOZIP: return std::string(kNoEocd);
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD:
        case ZIP_ER_ENCRNOTSUPP: return "unsupported Zip archive: Password required to decrypt file";
        case ZIP_ER_COMPNOTSUPP: return "unsupported Zip archive: Compression method not supported";
        case ZIP_ER_MULTIDISK: return "unsupported Zip archive: Multi-disk archives are not supported";
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL:
        case ZIP_ER_OPEN: return "i/o error: " + system_text(err, EIO);
        case ZIP_ER_EOF: return "i/o error: unexpected end of file";
        case ZIP_ER_MEMORY: return "i/o error: " + os_error_text(ENOMEM);
        default: return "invalid Zip archive: " + libzip_text(err);
    }
}

// Read failures carry no prefix here: ZIP_ER_READ gives the bare system text, where
// zip_reader_error_text would put "i/o error: " in front. Codes not listed fall back to that
// function, prefix included.
std::string zip_read_error_text(const zip_error_t* err) {
    switch (zip_error_code_zip(err)) {
        case ZIP_ER_CRC: return "Invalid checksum";
        case ZIP_ER_READ:
        case ZIP_ER_SEEK:
        case ZIP_ER_TELL: return system_text(err, EIO);
        case ZIP_ER_MEMORY: return os_error_text(ENOMEM);
        case ZIP_ER_EOF: return "unexpected end of file";
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA: return "corrupt deflate stream";
        default: return zip_reader_error_text(err);
    }
}

std::expected<ZipArchive, std::string> open_zip_from_memory(std::span<const std::uint8_t> bytes) {
    // libzip takes zero bytes for an empty archive; there is no end record in them.
    if (bytes.size() < kEocdSize) return std::unexpected(std::string(kNoEocd));
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the bytes; they stay the caller's.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) {
        auto text = zip_reader_error_text(&err);
        zip_error_fini(&err);
        return std::unexpected(std::move(text));
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // libzip takes the source over only when the open succeeds, so after a failure it has to
        // be freed here. On success the archive frees it.
        zip_source_free(src);
        auto text = zip_reader_error_text(&err);
        zip_error_fini(&err);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&err);
    auto scan = scan_names_for_nul(bytes.size(), [&](std::uint64_t off, size_t len, std::uint8_t* out) {
        // Offsets come from the archive itself. Subtracting instead of computing off + len keeps a
        // huge offset from wrapping round and passing.
        if (off > bytes.size() || len > bytes.size() - off) return false;
        std::memcpy(out, bytes.data() + off, len);
        return true;
    });
    return ZipArchive(za, checked_scan(za, std::move(scan)));
}

std::expected<ZipArchive, std::string> open_zip_from_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    // Opening a folder read-only succeeds on POSIX systems, so it has to be caught here rather
    // than by open.
    if (S_ISDIR(st.st_mode)) return std::unexpected("i/o error: " + os_error_text(EISDIR));
    const auto total = static_cast<std::uint64_t>(st.st_size);
    if (total < kEocdSize) return std::unexpected(std::string(kNoEocd));
    // Has to run before fd.release() below, since the lambda reads through fd. A read that hits
    // the end of the file early counts as failed.
    auto scan = scan_names_for_nul(total, [&](std::uint64_t off, size_t len, std::uint8_t* out) {
        size_t done = 0;
        while (done < len) {
            const ssize_t r = ::pread(fd.get(), out + done, len - done, static_cast<off_t>(off + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        return true;
    });
    zip_error_t err;
    zip_error_init(&err);
    // From here the reader owns the descriptor, and it is closed by ZIP_SOURCE_FREE instead of by
    // fd.
    auto* reader = new FileReader{fd.release(), total};
    zip_source_t* src = zip_source_function_create(FileReader::callback, reader, &err);
    if (!src) {
        // Without a source libzip will never send the free command, so it is sent by hand.
        FileReader::callback(reader, nullptr, 0, ZIP_SOURCE_FREE);
        auto text = zip_reader_error_text(&err);
        zip_error_fini(&err);
        return std::unexpected(std::move(text));
    }
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        zip_source_free(src);  // closes the file
        auto text = zip_reader_error_text(&err);
        zip_error_fini(&err);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&err);
    return ZipArchive(za, checked_scan(za, std::move(scan)));
}

std::expected<ZipEntry, std::string> open_zip_entry(const ZipArchive& archive, std::uint64_t index) {
    zip_t* za = archive.get();
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(zip_reader_error_text(zip_get_error(za)));
    // Checked before opening: libzip would ask for a password, or happily open bzip2 and the like.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return std::unexpected("unsupported Zip archive: Password required to decrypt file");
    // The valid bits tell which fields libzip filled in; a method it did not report is not judged
    // here but left to zip_fopen_index.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return std::unexpected("unsupported Zip archive: Compression method not supported");
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f) return std::unexpected(zip_reader_error_text(zip_get_error(za)));
    return ZipEntry(f);
}

// The strict flag makes libzip follow the entry's encoding flag instead of guessing from the
// bytes. A name that cannot be had becomes an empty string, not an error.
std::string zip_stored_name(const ZipArchive& archive, std::uint64_t index) {
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    return name ? std::string(name) : std::string();
}

// Counts how deep the path is after each part and refuses a ".." at depth 0. "a/../b" goes 1, 0, 1
// and passes; "a/../../b" meets the second ".." at 0 and fails. The result is a view into the
// caller's string and must not outlive it.
std::optional<std::string_view> safe_relative_path(std::string_view name, bool has_nul) {
    if (has_nul || name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    long depth = 0;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(pos, end - pos);
        if (part.empty() || part == ".") {
            // repeated separators count as one; "." stays where it is
        } else if (part == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else {
            ++depth;
        }
        pos = end + 1;
    }
    return name;
}

std::optional<mode_t> zip_unix_mode(const ZipArchive& archive, std::uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attr) != 0) return std::nullopt;
    if (attr == 0) return std::nullopt;
    // Unix systems keep the whole st_mode in the upper half: 0x81A40000 gives 0100644.
    if (opsys == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attr >> 16);
    if (opsys == ZIP_OPSYS_DOS) {
        // Bit 0x10 marks a folder and 0x01 read-only. A read-only file becomes 0100664 & 0555 =
        // 0444; the type bits go as well, which extraction does not need.
        mode_t mode = (attr & 0x10) ? 040775 : 0100664;
        if (attr & 0x01) mode &= 0555;
        return mode;
    }
    return std::nullopt;
}

std::expected<void, std::string> extract_zip_from_reader(ZipArchive archive, const fs::path& target) {
    try {
        const std::uint64_t n = archive.size();
        std::vector<std::uint8_t> buf;
        std::string known_folder;
        for (std::uint64_t i = 0; i < n; ++i) {
            // Opened before the name is looked at, so an encrypted or unsupported entry stops the
            // extraction even if its name would be skipped or it is a folder.
            auto entry = open_zip_entry(archive, i);
            if (!entry) return std::unexpected(std::move(entry.error()));
            // Has to outlive rel, which is a view into it.
            const std::string name = zip_stored_name(archive, i);
            const auto rel = safe_relative_path(name, archive.name_has_nul(i));
            if (!rel) continue;
            // Plain concatenation: the name is never simplified, and an empty one names the target.
            const fs::path out = target.native() + "/" + std::string(*rel);

            // A trailing slash marks a folder entry; its content and recorded mode are not used.
            if (!name.empty() && name.back() == '/') {
                if (auto made = create_dir_all(out); !made) return made;
                continue;
            }

            const fs::path parent = out.parent_path();
            // Entries of one folder usually follow each other; a folder once there stays there.
            if (parent.native() != known_folder) {
                struct stat st;
                if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
                    if (auto made = create_dir_all(parent); !made) return made;
                }
                known_folder = parent.native();
            }
            // A regular file, whatever the entry claims to be: an archive never makes a link.
            Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
            // O_TRUNC replaces an existing file, so of two entries with the same name the later
            // one's content remains.
            if (fd.get() < 0) return std::unexpected(os_error_text(errno));
            if (buf.empty()) buf.resize(kCopyBuffer);
            for (;;) {
                const zip_int64_t got = zip_fread(entry->get(), buf.data(), buf.size());
                // libzip compares the checksum once the end of the content is reached, so a
                // mismatch shows up after the data has been written; the file stays behind.
                if (got < 0) return std::unexpected(zip_read_error_text(zip_file_get_error(entry->get())));
                if (got == 0) break;
                if (auto w = write_all(fd.get(), std::span(buf.data(), static_cast<size_t>(got))); !w) return w;
            }
            // Overrides the mode that open and the umask gave. The mask drops the file type,
            // 0100644 becoming 0644; a failure to set it is ignored on purpose.
            if (auto mode = zip_unix_mode(archive, i)) (void)::fchmod(fd.get(), *mode & 07777);
        }
        return {};
    } catch (const std::bad_alloc&) {
        // Only running out of memory is turned into text; other exceptions pass through to the
        // caller.
        return std::unexpected(os_error_text(ENOMEM));
    }
}

}  // namespace ferncove
