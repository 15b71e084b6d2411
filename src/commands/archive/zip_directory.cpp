/*
 * Finds the end record near the archive's end, takes the directory's place and entry count from
 * it, then walks the directory record by record beside libzip's view of the same index. A short
 * read, a record past the directory's end or a mismatch gives the one kZipInconsistent error, so a
 * caller gets a directory that agrees with libzip or none.
 */
#include "zip_directory.hpp"

#include <algorithm>

#include "commands/archive/zip_archive.hpp"

namespace ferncove {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

}  // namespace

std::expected<std::shared_ptr<ZipDirectory>, std::string> read_zip_directory(zip_t* za, ByteReader& bytes) {
    const auto inconsistent = [] { return std::unexpected(std::string(kZipInconsistent)); };
    const std::uint64_t total = bytes.total();
    const zip_int64_t libzip_count = zip_get_num_entries(za, 0);
    if (total < kEocdSize || libzip_count < 0) return inconsistent();
    // The archive comment's length is a 16-bit field, so the end record starts at most 22 + 65535
    // = 65557 bytes before the end.
    const size_t tail_len = static_cast<size_t>(std::min<std::uint64_t>(total, kEocdSize + 0xFFFF));
    std::vector<std::uint8_t> tail(tail_len);
    if (!bytes.read_at(total - tail_len, tail_len, tail.data())) return inconsistent();
    size_t eocd = std::string::npos;
    // Backwards, so the last fitting record wins. With a 22-byte tail, i starts at 1 and the test
    // lowers it to 0, the one place to try.
    for (size_t i = tail_len - kEocdSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == 0x06054b50 && i + kEocdSize + le16(&tail[i + 20]) <= tail_len) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return inconsistent();
    std::uint64_t count = le16(&tail[eocd + 10]);
    std::uint64_t cd_size = le32(&tail[eocd + 12]);
    std::uint64_t cd_off = le32(&tail[eocd + 16]);
    // A field full of ones means the value is in the ZIP64 record, reached through the 20-byte
    // locator just before the end record. Without both, the values stay as read and face the
    // checks below.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) {
        std::uint8_t z64[56];
        if (eocd >= 20 && le32(&tail[eocd - 20]) == 0x07064b50 &&
            bytes.read_at(le64(&tail[eocd - 20 + 8]), sizeof z64, z64) && le32(z64) == 0x06064b50) {
            count = le64(z64 + 32);
            cd_size = le64(z64 + 40);
            cd_off = le64(z64 + 48);
        }
    }
    // cd_off is tested first, so total - cd_off cannot wrap.
    if (count != static_cast<std::uint64_t>(libzip_count) || cd_off > total || cd_size > total - cd_off)
        return inconsistent();

    auto dir = std::make_shared<ZipDirectory>();
    dir->name_has_nul.reserve(static_cast<size_t>(count));
    // The directory is read a window at a time; one record never exceeds 46 + 3 * 65535 bytes.
    constexpr size_t kWindow = 1u << 20;
    std::vector<std::uint8_t> win;
    std::uint64_t win_at = 0;
    // The pointer returned is good only until the next call, which may refill win. A record that
    // crosses the window's end is read again from its own start.
    const auto have = [&](std::uint64_t at, size_t len) -> const std::uint8_t* {
        if (at < cd_off || at - cd_off + len > cd_size) return nullptr;
        if (at < win_at || at + len > win_at + win.size()) {
            win.resize(static_cast<size_t>(std::min<std::uint64_t>(kWindow, cd_off + cd_size - at)));
            win_at = at;
            if (!bytes.read_at(at, win.size(), win.data())) return nullptr;
        }
        return win.data() + (at - win_at);
    };
    std::uint64_t pos = cd_off;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* h = have(pos, 46);
        if (!h || le32(h) != 0x02014b50) return inconsistent();
        // Copied out before have() is called again, since a refill would leave h dangling.
        const size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        const std::uint32_t crc = le32(h + 16), packed = le32(h + 20);
        const std::uint8_t* rec = have(pos, 46 + name_len + extra_len + comment_len);
        if (!rec) return inconsistent();
        const std::string_view raw(reinterpret_cast<const char*>(rec + 46), name_len);
        bool unicode_name = false;  // libzip may take the name from an Info-ZIP Unicode path field
        // Each extra field is a 2-byte id, a 2-byte size and its data; a size past the end just
        // ends the loop.
        for (size_t e = 0; e + 4 <= extra_len;) {
            const std::uint8_t* f = rec + 46 + name_len + e;
            unicode_name |= le16(f) == 0x7075;
            e += 4 + le16(f + 2);
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, ZIP_FL_UNCHANGED, &st) != 0) return inconsistent();
        if ((st.valid & ZIP_STAT_CRC) && st.crc != crc) return inconsistent();
        // All ones here means the packed size is in a ZIP64 extra field, so there is nothing to
        // compare.
        if ((st.valid & ZIP_STAT_COMP_SIZE) && packed != 0xFFFFFFFF && st.comp_size != packed) return inconsistent();
        const bool has_nul = raw.find('\0') != std::string_view::npos;
        if (!unicode_name) {
            const char* seen = zip_get_name(za, i, ZIP_FL_ENC_RAW);
            std::string blanked(raw);
            std::replace(blanked.begin(), blanked.end(), '\0', ' ');
            if (!seen || blanked != seen) return inconsistent();
        }
        dir->name_has_nul.push_back(has_nul);
        // raw points into win, so the map keeps a copy.
        if (has_nul) dir->raw_names.emplace(i, raw);
        pos += 46 + name_len + extra_len + comment_len;
    }
    return dir;
}

}  // namespace ferncove
