/*
 * Opens ZIP archives through libzip from memory, a file or an entry of another archive, and reads
 * their entries, names and modes. An opening builds a libzip source and passes it to open_checked,
 * which opens the archive and then reads the central directory again through a ByteReader on the
 * same bytes. The resulting ZipArchive owns the libzip handle and shares origin and directory with
 * handles made by reopen. A nested archive is inflated through the outer handle, which therefore
 * has to stay open. Failures come back as display text, made before the libzip error is released.
 */
#include "zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "zip_directory.hpp"

namespace ferncove {
namespace fs = std::filesystem;

// Held by shared_ptr in the archive handles, so that reopen can ask for another source long after
// the opening function has returned.
struct ZipOrigin {
    virtual ~ZipOrigin() = default;
    // A fresh source over the bytes; null with err set on failure.
    virtual zip_source_t* source(zip_error_t* err) const = 0;
    virtual bool reopenable() const { return true; }
};

namespace {

constexpr std::string_view kNoEocd = "invalid Zip archive: Could not find EOCD";
constexpr size_t kReadBuffer = 256 * 1024;
// The end of a streamed archive is kept: libzip reads its directory there more than once.
constexpr size_t kTailCache = 4u << 20;

// zip_error_strerror stores its string inside the error, so it needs one it may change; err is
// const and a copy is filled from its two codes. The text has to be copied out before
// zip_error_fini frees it.
std::string libzip_text(const zip_error_t* err) {
    zip_error_t copy;
    zip_error_init_with_code(&copy, zip_error_code_zip(err));
    copy.sys_err = zip_error_code_system(err);
    std::string s = zip_error_strerror(&copy);
    zip_error_fini(&copy);
    return s;
}

// The second code is an errno only for errors of type ZIP_ET_SYS; for others it may be a zlib code
// or nothing. Those, and a system code of 0, get the fallback's text.
std::string system_text(const zip_error_t* err, int fallback_errno) {
    if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0)
        return os_error_text(zip_error_code_system(err));
    return os_error_text(fallback_errno);
}

// Opens libzip over src (taken over), then reads the directory ourselves through bytes.
std::expected<ZipArchive, std::string> open_checked(zip_source_t* src, std::shared_ptr<const ZipOrigin> origin,
                                                    ByteReader& bytes) {
    zip_error_t err;
    zip_error_init(&err);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!za) {
        // A failed zip_open_from_source leaves src with the caller; a successful one gives it to
        // the archive. Freeing it here is what makes "taken over" hold on both paths.
        zip_source_free(src);
        auto text = zip_reader_error_text(&err);
        zip_error_fini(&err);
        return std::unexpected(std::move(text));
    }
    zip_error_fini(&err);
    // From here an early return discards the archive, and with it libzip's reference to the
    // source.
    std::unique_ptr<zip_t, ZipDiscard> owned(za);
    auto dir = read_zip_directory(za, bytes);
    if (!dir) return std::unexpected(std::move(dir.error()));
    return ZipArchive(owned.release(), std::move(origin), std::move(*dir));
}

// Ends err after taking its text, so a caller must not call zip_error_fini on it again.
std::unexpected<std::string> source_failure(zip_error_t* err) {
    auto text = zip_reader_error_text(err);
    zip_error_fini(err);
    return std::unexpected(std::move(text));
}

// A libzip source over a reader object that reads at pos; the object is freed with the source.
struct SourceState : ByteReader {
    std::uint64_t size = 0;
    std::uint64_t pos = 0;
    // Where a failed command leaves its reason; libzip fetches it with ZIP_SOURCE_ERROR after a
    // -1.
    zip_error_t error{};

    explicit SourceState(std::uint64_t total) : size(total) { zip_error_init(&error); }
    ~SourceState() override { zip_error_fini(&error); }
    std::uint64_t total() const override { return size; }
    virtual zip_int64_t read(std::uint8_t* out, std::uint64_t len) = 0;

    // Takes this over: freed with the source, or here when no source can be made.
    zip_source_t* make_source(zip_error_t* err) {
        zip_source_t* src = zip_source_function_create(callback, this, err);
        // After a null result the object is gone, so the caller must not touch its pointer again.
        if (!src) delete this;
        return src;
    }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* self = static_cast<SourceState*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN:
                // Opening again only rewinds. Buffers and streams of the derived readers stay, so
                // what they hold still serves the next pass.
                self->pos = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return self->read(static_cast<std::uint8_t*>(data), len);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                // Gives null, with the error set, when libzip's buffer is too small for a
                // zip_stat_t.
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
                if (!st) return -1;
                zip_stat_init(st);
                st->size = self->size;
                st->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_SEEK: {
                // Resolves the offset against start, current position or end and refuses a result
                // outside 0 to size. With size 100, an offset of -22 from the end gives 78.
                const zip_int64_t to = zip_source_seek_compute_offset(self->pos, self->size, data, len, &self->error);
                if (to < 0) return -1;
                self->pos = static_cast<std::uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(self->pos);
            case ZIP_SOURCE_FREE:
                // The one place where an object that became a source is deleted; it comes when the
                // last reference to the source is dropped.
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                // libzip needs seek and tell to find the directory at the end of the archive, so
                // both must be listed with the read commands. -1 ends the list.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

// Both the origin that makes sources and the reader for the directory, over bytes that stay the
// caller's.
struct MemoryBytes final : ByteReader, ZipOrigin {
    std::span<const std::uint8_t> bytes;
    explicit MemoryBytes(std::span<const std::uint8_t> b) : bytes(b) {}
    std::uint64_t total() const override { return bytes.size(); }
    bool read_at(std::uint64_t off, size_t len, std::uint8_t* out) override {
        // off is tested first so that the subtraction cannot wrap. With 100 bytes, off 90 and len
        // 20 fails because 20 is more than the 10 left.
        if (off > bytes.size() || len > bytes.size() - off) return false;
        std::memcpy(out, bytes.data() + off, len);
        return true;
    }
    zip_source_t* source(zip_error_t* err) const override {
        // The 0 tells libzip not to free the bytes when the source goes.
        return zip_source_buffer_create(bytes.data(), bytes.size(), 0, err);
    }
};

// The archive file, shared by every handle on it; closed with the last one.
struct ArchiveFile final : ByteReader, ZipOrigin, std::enable_shared_from_this<ArchiveFile> {
    Fd fd;
    // The size when the file was opened; the readers take it as the end even if the file grows
    // later.
    std::uint64_t size;
    ArchiveFile(Fd f, std::uint64_t total) : fd(std::move(f)), size(total) {}
    std::uint64_t total() const override { return size; }
    bool read_at(std::uint64_t off, size_t len, std::uint8_t* out) override { return pread_full(out, len, off) == static_cast<ssize_t>(len); }
    // Gives the count read, which is less than len only at the end of the file, or -1 with errno
    // set. pread leaves the descriptor's offset alone, so handles sharing fd do not move each
    // other's position.
    ssize_t pread_full(std::uint8_t* out, size_t len, std::uint64_t at) const {
        size_t done = 0;
        while (done < len) {
            const ssize_t r = ::pread(fd.get(), out + done, len - done, static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) break;
            done += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(done);
    }
    zip_source_t* source(zip_error_t* err) const override;
};

// One handle's reading of the archive file. libzip seeks before nearly every small read (each
// entry's window does), which through stdio costs a seek and a read call each time; this keeps one
// large buffer and reads with pread, so going back and forth within it is free.
struct FileReader final : SourceState {
    // Keeps the descriptor open for as long as libzip holds the source.
    std::shared_ptr<const ArchiveFile> file;
    std::vector<std::uint8_t> buf;
    std::uint64_t buf_start = 0;

    explicit FileReader(std::shared_ptr<const ArchiveFile> f) : SourceState(f->size), file(std::move(f)) {}
    // Goes past the buffer and leaves pos and the window as they are.
    bool read_at(std::uint64_t off, size_t len, std::uint8_t* out) override {
        return file->pread_full(out, len, off) == static_cast<ssize_t>(len);
    }

    zip_int64_t read(std::uint8_t* out, std::uint64_t len) override {
        if (pos >= size || len == 0) return 0;
        len = std::min(len, size - pos);
        // The window covers buf_start up to, but not including, buf_start + buf.size(); an empty
        // buf covers nothing, so the first read lands here.
        if (pos < buf_start || pos >= buf_start + buf.size()) {
            // A request at least as large as the buffer gains nothing from a copy through it. It
            // goes straight to out and the present window is kept.
            if (len >= kReadBuffer) return read_direct(out, len);
            buf.resize(kReadBuffer);
            const ssize_t n = file->pread_full(buf.data(), buf.size(), pos);
            if (n < 0) return failed();
            // Cut to what the file gave, so that the window does not cover the unfilled rest of
            // the buffer.
            buf.resize(static_cast<size_t>(n));
            buf_start = pos;
            if (n == 0) return 0;
        }
        const auto off = static_cast<size_t>(pos - buf_start);
        // A read that crosses the window's end is answered short. With a window of 0 to 262144 and
        // pos 262140, a request for 30 bytes gives 4, and the next call refills from 262144.
        const auto n = static_cast<size_t>(std::min<std::uint64_t>(len, buf.size() - off));
        std::memcpy(out, buf.data() + off, n);
        pos += n;
        return static_cast<zip_int64_t>(n);
    }

    zip_int64_t read_direct(std::uint8_t* out, std::uint64_t len) {
        const ssize_t n = file->pread_full(out, static_cast<size_t>(len), pos);
        if (n < 0) return failed();
        pos += static_cast<std::uint64_t>(n);
        return n;
    }

    // Must run straight after the failed pread_full, while errno is still its own; the code stored
    // here later becomes the system text in the error message.
    zip_int64_t failed() {
        zip_error_set(&error, ZIP_ER_READ, errno);
        return -1;
    }
};

// Each call makes a reader with its own position and buffer over the same descriptor.
// shared_from_this needs the ArchiveFile to be owned by a shared_ptr already.
zip_source_t* ArchiveFile::source(zip_error_t* err) const {
    return (new FileReader(shared_from_this()))->make_source(err);
}

// The content of an entry of another archive, inflated as libzip asks for it. Reading forward
// goes on with the same stream; reading back starts it again. The end of the content, where the
// directory lies, is kept once passed.
struct EntryReader final : SourceState {
    // Borrowed, not owned: the stream is opened on this handle, and opened again on it when
    // reading goes back.
    zip_t* outer;
    std::uint64_t index;
    ZipEntry stream;
    // How far the stream has been inflated. It differs from pos after a seek, until read catches
    // up or starts again.
    std::uint64_t stream_pos = 0;
    std::vector<std::uint8_t> tail;  // the content from tail_start on, filled up to tail_end
    std::uint64_t tail_start;
    std::uint64_t tail_end;
    std::vector<std::uint8_t> scratch;
    // The text of a failure to read the content, answered in place of libzip's view of it.
    std::string read_failure;

    // The tail begins kTailCache before the end, or at 0 for shorter content: 10 MiB of content
    // gives a tail_start of 6 MiB, 1 MiB gives 0. tail_end equal to tail_start means that nothing
    // is kept yet.
    EntryReader(zip_t* za, std::uint64_t i, std::uint64_t total)
        : SourceState(total), outer(za), index(i), tail_start(total - std::min<std::uint64_t>(total, kTailCache)),
          tail_end(tail_start) {}

    // Borrows read by moving pos for a while, then puts it back so that libzip finds its own
    // position unchanged. The stream and the tail do move on. An early end and a failure both give
    // false; read_failure tells a failed stream read apart.
    bool read_at(std::uint64_t off, size_t len, std::uint8_t* out) override {
        const std::uint64_t saved = pos;
        pos = off;
        size_t done = 0;
        while (done < len) {
            const zip_int64_t n = read(out + done, len - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        pos = saved;
        return done == len;
    }

    zip_int64_t read(std::uint8_t* out, std::uint64_t len) override {
        if (pos >= size || len == 0) return 0;
        len = std::min(len, size - pos);
        // Tried before the stream, so that going back within the kept tail does not inflate
        // everything again.
        if (pos >= tail_start && pos < tail_end) {
            const auto n = static_cast<size_t>(std::min<std::uint64_t>(len, tail_end - pos));
            std::memcpy(out, tail.data() + (pos - tail_start), n);
            pos += n;
            return static_cast<zip_int64_t>(n);
        }
        // A stream runs forward only, so a position behind it means opening the entry anew and
        // inflating from 0.
        if (!stream || pos < stream_pos) {
            stream.reset(zip_fopen_index(outer, index, 0));
            stream_pos = 0;
            if (!stream) {
                zip_error_set(&error, zip_error_code_zip(zip_get_error(outer)), zip_error_code_system(zip_get_error(outer)));
                return -1;
            }
        }
        if (scratch.empty()) scratch.resize(64 * 1024);
        // Inflates and drops the bytes before pos, though pull still keeps those in the tail. From
        // 0 to 150000, with full reads, that is 65536, 65536 and 18928 bytes. A stream that ends
        // too early gives 0 here, the end of the data.
        while (stream_pos < pos) {
            const zip_int64_t n = pull(scratch.data(), std::min<std::uint64_t>(scratch.size(), pos - stream_pos));
            if (n <= 0) return n;
        }
        const zip_int64_t n = pull(out, len);
        if (n > 0) pos += static_cast<std::uint64_t>(n);
        return n;
    }

    // Keeps the exact text, such as "Invalid checksum", and gives libzip a plain read error.
    // open_zip_from_entry later prefers the kept text to what libzip made of that error.
    zip_int64_t stream_failed() {
        read_failure = zip_read_error_text(zip_file_get_error(stream.get()));
        zip_error_set(&error, ZIP_ER_READ, EIO);
        return -1;
    }

    // Reads on from the stream, keeping what falls into the tail.
    zip_int64_t pull(std::uint8_t* out, std::uint64_t len) {
        const zip_int64_t n = zip_fread(stream.get(), out, len);
        if (n < 0) return stream_failed();
        const std::uint64_t end = stream_pos + static_cast<std::uint64_t>(n);
        // read answers 0 at size without touching the stream, so no later call would reach that
        // end. Without this extra read, content with a wrong checksum would pass; with it, the
        // final piece is reported as failed.
        if (end == size && n > 0) {
            // The checksum is checked on the read that finds the end.
            std::uint8_t probe;
            if (zip_fread(stream.get(), &probe, 1) < 0) return stream_failed();
        }
        // Copies only when the piece brings something new and leaves no gap after tail_end. With
        // tail_start and tail_end at 6291456, a piece of 1000 bytes from 6291000 skips its first
        // 456 bytes, keeps 544 and moves tail_end to 6292000.
        if (end > tail_end && stream_pos <= tail_end) {
            if (tail.empty()) tail.resize(static_cast<size_t>(size - tail_start));
            const std::uint64_t from = std::max(stream_pos, tail_start);
            std::memcpy(tail.data() + (from - tail_start), out + (from - stream_pos), static_cast<size_t>(end - from));
            tail_end = end;
        }
        stream_pos = end;
        return n;
    }
};

// The origin of a nested archive. reopenable answers false, so reopen gives up before it would ask
// for a source.
struct StreamOrigin final : ZipOrigin {
    zip_source_t* source(zip_error_t* err) const override {
        zip_error_set(err, ZIP_ER_OPNOTSUPP, 0);
        return nullptr;
    }
    bool reopenable() const override { return false; }
};

}  // namespace

ZipArchive::ZipArchive(zip_t* za, std::shared_ptr<const ZipOrigin> origin, std::shared_ptr<const ZipDirectory> dir)
    : za_(za), origin_(std::move(origin)), dir_(std::move(dir)) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
// Members go in reverse order, origin_ before za_. The libzip sources do not rely on origin_: a
// FileReader holds its own share of the file, and a memory source points at the caller's bytes.
ZipArchive::~ZipArchive() = default;

std::uint64_t ZipArchive::size() const {
    const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
    // The count is -1 when there is no archive, as in a handle that was moved from; that reads as
    // empty.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// An index past the end, or a handle that was moved from, answers false.
bool ZipArchive::name_has_nul(std::uint64_t index) const {
    return dir_ && index < dir_->name_has_nul.size() && dir_->name_has_nul[index];
}

bool ZipArchive::can_reopen() const { return origin_ && origin_->reopenable(); }

// Any failure gives an empty result without its reason. The directory is not read again: the new
// handle shares dir_, which was read when the archive was first opened.
std::optional<ZipArchive> ZipArchive::reopen() const {
    if (!origin_ || !origin_->reopenable()) return std::nullopt;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = origin_->source(&err);
    zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    // As in open_checked, a source that libzip did not take is still ours to free.
    if (!za && src) zip_source_free(src);
    zip_error_fini(&err);
    if (!za) return std::nullopt;
    return ZipArchive(za, origin_, dir_);
}

// Sorts libzip's codes under the three prefixes. The read, seek, tell and open group shows the
// system's own reason, or the text for EIO when none was recorded; codes without a case of their
// own count as an invalid archive.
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

// For failures while content is being read, so system errors come without the "i/o error: "
// prefix. Codes that are not particular to content fall back to the opening texts.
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
    auto origin = std::make_shared<MemoryBytes>(bytes);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = origin->source(&err);
    if (!src) return source_failure(&err);
    zip_error_fini(&err);
    // The same object goes in twice: as the origin kept for reopen, and as the reader for the
    // directory.
    return open_checked(src, origin, *origin);
}

std::expected<ZipArchive, std::string> open_zip_from_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text(errno));
    struct stat st;
    // Asks the open descriptor, not the path, so that type and size belong to the file that will
    // be read.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    // A directory can be opened read-only without an error, so it has to be refused here.
    if (S_ISDIR(st.st_mode)) return std::unexpected("i/o error: " + os_error_text(EISDIR));
    const auto total = static_cast<std::uint64_t>(st.st_size);
    if (total < kEocdSize) return std::unexpected(std::string(kNoEocd));
    auto file = std::make_shared<ArchiveFile>(std::move(fd), total);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = file->source(&err);
    if (!src) return source_failure(&err);
    zip_error_fini(&err);
    return open_checked(src, file, *file);
}

std::expected<ZipArchive, std::string> open_zip_from_entry(const ZipArchive& outer, std::uint64_t index) {
    // Opens the entry once and closes it at once. An encrypted, unsupported or unreadable entry is
    // thus answered with its own text before a reader is built on it.
    if (auto entry = open_zip_entry(outer, index); !entry) return std::unexpected(std::move(entry.error()));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(outer.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        return std::unexpected(zip_reader_error_text(zip_get_error(outer.get())));
    // No owner is needed here: make_source passes the object to the source, or deletes it on
    // failure.
    auto* reader = new EntryReader(outer.get(), index, st.size);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = reader->make_source(&err);
    if (!src) return source_failure(&err);
    zip_error_fini(&err);
    // Our own reference keeps the reader past a failed opening, to tell damaged content from
    // content that is no archive.
    std::unique_ptr<zip_source_t, decltype(&zip_source_free)> own(src, zip_source_free);
    if (st.size < kEocdSize) {
        // Too short for an archive (libzip would take it for an empty one); read it all first.
        std::uint8_t rest[kEocdSize];
        // rest is large enough because st.size is below kEocdSize. A 10-byte entry with a bad
        // checksum is reported as damaged; an intact one is reported as having no end record.
        if (st.size > 0 && !reader->read_at(0, static_cast<size_t>(st.size), rest) && !reader->read_failure.empty())
            return std::unexpected(reader->read_failure);
        return std::unexpected(std::string(kNoEocd));
    }
    // open_checked uses up one reference, whether it succeeds or fails. Without this extra one,
    // own would free the source a second time.
    zip_source_keep(src);  // the reference libzip takes over
    auto opened = open_checked(src, std::make_shared<StreamOrigin>(), *reader);
    // Damaged content can look to libzip like a broken archive, so the recorded read failure comes
    // first. reader is still alive here because own holds its source.
    if (!opened && !reader->read_failure.empty()) return std::unexpected(reader->read_failure);
    return opened;
}

std::expected<void, std::string> check_zip_entry_openable(const ZipArchive& archive, std::uint64_t index,
                                                          std::uint64_t* size) {
    // A field of st means something only when its bit in valid is set, so each one below is tested
    // together with its bit.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0)
        return std::unexpected(zip_reader_error_text(zip_get_error(archive.get())));
    // Checked before opening: libzip would ask for a password, or happily open bzip2 and the like.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return std::unexpected("unsupported Zip archive: Password required to decrypt file");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return std::unexpected("unsupported Zip archive: Compression method not supported");
    // Left untouched when the record gives no size, so a caller should set a starting value.
    if (size && (st.valid & ZIP_STAT_SIZE)) *size = st.size;
    return {};
}

std::expected<ZipEntry, std::string> open_zip_entry(const ZipArchive& archive, std::uint64_t index) {
    if (auto ok = check_zip_entry_openable(archive, index); !ok) return std::unexpected(std::move(ok.error()));
    // The entry reads through this archive's handle, so the archive must outlive it.
    zip_file_t* f = zip_fopen_index(archive.get(), index, 0);
    if (!f) return std::unexpected(zip_reader_error_text(zip_get_error(archive.get())));
    return ZipEntry(f);
}

std::string zip_stored_name(const ZipArchive& archive, std::uint64_t index) {
    // Strict decoding follows the entry's flag instead of guessing the encoding from the bytes.
    // The pointer belongs to the archive, so the name is copied; a name that cannot be read
    // becomes an empty string.
    const char* name = zip_get_name(archive.get(), index, ZIP_FL_ENC_STRICT);
    return name ? std::string(name) : std::string();
}

std::string zip_shown_name(const ZipArchive& archive, std::uint64_t index, std::string_view name) {
    if (!archive.dir_) return std::string(name);
    const auto found = archive.dir_->raw_names.find(index);
    // An entry without a recorded raw name needs no change.
    if (found == archive.dir_->raw_names.end()) return std::string(name);
    const std::string& raw = found->second;
    std::string out;
    // Equal lengths mean that the bytes match one to one: a stored a, NUL, b that libzip shows as
    // "a b" comes out as a\0b.
    if (raw.size() == name.size()) {
        for (size_t k = 0; k < raw.size(); ++k) {
            if (raw[k] == '\0') out.append("\\0");
            else out.push_back(name[k]);
        }
        return out;
    }
    // Decoded from code page 437: one character for each stored byte.
    size_t at = 0, k = 0;
    // k steps by stored byte, at by the UTF-8 length of the character made from it. Stored bytes
    // 80 00 are shown as "Ç " in three bytes: the first step moves at by 2, the second writes \0
    // for the blank.
    for (; at < name.size() && k < raw.size(); ++k) {
        const auto c = static_cast<unsigned char>(name[at]);
        const size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (raw[k] == '\0') out.append("\\0");
        else out.append(name.substr(at, len));
        at += len;
    }
    // Both must end together; otherwise the pairing was wrong and the name is returned unchanged.
    return at == name.size() && k == raw.size() ? out : std::string(name);
}

// The result is a view of name itself, so the caller's string must stay alive. has_nul is needed
// because libzip's blank hides a NUL from the search here. An empty name passes.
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
            // Tested at each step, not on the final depth: "a/../b" goes 1, 0, 1 and passes, while
            // "../a" is refused at once although it would end level with the start.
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
    // Zero is taken as no attributes recorded, whatever the system.
    if (attr == 0) return std::nullopt;
    // Unix keeps the whole st_mode in the upper 16 bits, file type included: 0x81A40000 gives
    // 0100644.
    if (opsys == ZIP_OPSYS_UNIX) return static_cast<mode_t>(attr >> 16);
    if (opsys == ZIP_OPSYS_DOS) {
        mode_t mode = (attr & 0x10) ? 040775 : 0100664;
        // For a read-only entry the mask removes write permission and the file type bits with it:
        // 0100664 becomes 0444, 040775 becomes 0555.
        if (attr & 0x01) mode &= 0555;
        return mode;
    }
    return std::nullopt;
}

}  // namespace ferncove
