// The file system facility: file and folder work for the page, on paths inside the run-time scope
// (what the user picked in a dialog or dropped on the window) and nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs the page's file commands and turns each outcome into reply text. FsFacility::handle sorts a
// command by what it works on: one path, a pair of paths, or the id of something already open.
// Path commands go through scoped before they touch the disk. Of these, open, create and
// read_text_file_lines leave a FileHandle or LineReader in the host's resource table and answer
// with its id, which later handle commands look up without a second path check. The helpers return
// std::expected, so an error travels back as text and handle builds the reply.
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// File names and file text on Linux can hold bytes that are not UTF-8. The replace handler puts
// U+FFFD in their place, where the default handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Owns one descriptor. The destructor closes it when the last shared_ptr goes, so a handle must
// not be copied by value; -1 marks a failed or missing open and is skipped.
struct FileHandle : Resource {
    int fd = -1;
    ~FileHandle() override {
        if (fd >= 0) ::close(fd);
    }
};

struct LineReader : Resource {
    std::ifstream in;
};

// The caller passes is_link because a struct stat filled by stat describes the target and can't
// tell that a link was followed.
json file_info(const struct stat& st, bool is_link) {
    // Whole milliseconds since the epoch: 1 s and 500,000,000 ns give 1 * 1000 + 500 = 1500.
    auto ms = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; };
    // The readonly entry looks at the permission bits alone, not at what this process may do: 0444
    // & 0222 is 0, so true, while 0644 & 0222 leaves 0200, so false. birthtime is null since
    // struct stat has no such field.
    return {{"isFile", S_ISREG(st.st_mode)},
            {"isDirectory", S_ISDIR(st.st_mode)},
            {"isSymlink", is_link},
            {"size", static_cast<std::uint64_t>(st.st_size)},
            {"mtime", ms(st.st_mtim)},
            {"atime", ms(st.st_atim)},
            {"birthtime", nullptr},
            {"readonly", (st.st_mode & 0222) == 0},
            {"mode", st.st_mode},
            {"dev", st.st_dev},
            {"ino", st.st_ino},
            {"nlink", st.st_nlink},
            {"uid", st.st_uid},
            {"gid", st.st_gid},
            {"rdev", st.st_rdev},
            {"blksize", st.st_blksize},
            {"blocks", st.st_blocks}};
}

// A key that is absent or not a boolean gives the default, so a value such as "true" in quotes or
// 1 does not switch an option on.
bool flag(const json* options, std::string_view key, bool dflt) {
    if (!options || !options->is_object()) return dflt;
    auto it = options->find(key);
    return it != options->end() && it->is_boolean() ? it->get<bool>() : dflt;
}

// The mode arrives as a plain JSON number, so 0600 is sent as 384. Negative numbers, fractions and
// texts count as not given, and the caller's own default applies.
std::optional<unsigned> mode_option(const json* options) {
    if (!options || !options->is_object()) return std::nullopt;
    auto it = options->find("mode");
    if (it == options->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<unsigned>();
}


// write may take fewer bytes than asked, so the loop moves on by what was accepted: 10 bytes with
// 4 taken leaves p + 4 and n = 6. An interrupted call is repeated; another error ends the loop
// with the bytes already written left in place.
std::expected<void, std::string> write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        auto w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

class FsFacility : public Facility {
public:
    explicit FsFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "fs"; }

    // Returns false for a command that is not listed here. The lists must agree with the branches
    // in on_path and on_handle: those end in open/create and ftruncate without testing the name,
    // so a name added here without its own branch there would run as one of these.
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        std::expected<std::string, std::string> r = std::unexpected("");
        if (cmd == "read" || cmd == "write" || cmd == "seek" || cmd == "fstat" || cmd == "ftruncate" ||
            cmd == "read_text_file_lines_next")
            r = on_handle(cmd, a);
        else if (cmd == "rename" || cmd == "copy_file")
            r = two_paths(cmd, a);
        else if (cmd == "read_file" || cmd == "read_text_file" || cmd == "read_text_file_lines" || cmd == "write_file" ||
                 cmd == "write_text_file" || cmd == "exists" || cmd == "stat" || cmd == "lstat" || cmd == "mkdir" ||
                 cmd == "read_dir" || cmd == "remove" || cmd == "truncate" || cmd == "open" || cmd == "create")
            r = on_path(cmd, a);
        else
            return false;  // watch, unwatch and the scope names of the default set
        return answer(call, r ? reply_ok(std::move(*r)) : reply_error(r.error()));
    }

private:
    // Reads a path argument and admits it only if the host's file scope allows it. on_path and
    // two_paths get their paths here, so a new path command must do so too.
    std::expected<fs::path, std::string> scoped(const FacilityArgs& a, std::string_view key) {
        auto text = a.text(key);
        if (!text) return std::unexpected(text.error());
        fs::path p(*text);
        if (!host_.fs_scope().allows(p)) return std::unexpected(forbidden_path_text(p));
        return p;
    }

    std::expected<std::string, std::string> on_path(std::string_view cmd, const FacilityArgs& a) {
        auto path = scoped(a, "path");
        if (!path) return std::unexpected(path.error());
        const json* options = a.find("options");
        const std::string p = path->string();
        std::error_code ec;
        // lstat does not follow links, so a link whose target is gone still counts as existing.
        // Any lstat failure, a folder that can't be searched included, reads as false.
        if (cmd == "exists") {
            struct stat st;
            return std::string(::lstat(p.c_str(), &st) == 0 ? "true" : "false");
        }
        if (cmd == "stat" || cmd == "lstat") {
            struct stat st, lst;
            if (::lstat(p.c_str(), &lst) != 0) return std::unexpected(os_error(errno));
            bool link = S_ISLNK(lst.st_mode);
            if (cmd == "lstat") return dump(file_info(lst, link));
            // The second call follows the link, so a dangling link passes lstat but fails here
            // with the system's error. The result describes the target, hence isSymlink is false.
            if (::stat(p.c_str(), &st) != 0) return std::unexpected(os_error(errno));
            return dump(file_info(st, false));
        }
        if (cmd == "read_file" || cmd == "read_text_file") {
            std::ifstream in(*path, std::ios::binary);
            // A stream is not bound to set errno when it fails to open; ENOENT stands in when it
            // is 0, so the reply doesn't report success as the error.
            if (!in) return std::unexpected(os_error(errno ? errno : ENOENT));
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (in.bad()) return std::unexpected(os_error(errno));
            // Text goes back as a JSON string, with bytes that are not UTF-8 replaced by dump;
            // read_file keeps them exact through bytes_json.
            if (cmd == "read_text_file") return dump(json(data));
            return bytes_json(Bytes(data.begin(), data.end()));
        }
        // Only opens the file. Lines are fetched one at a time with read_text_file_lines_next and
        // the id returned here, so a long file need not be held in memory whole.
        if (cmd == "read_text_file_lines") {
            auto reader = std::make_shared<LineReader>();
            reader->in.open(*path, std::ios::binary);
            if (!reader->in) return std::unexpected(os_error(errno ? errno : ENOENT));
            return std::to_string(host_.resources().add(reader));
        }
        if (cmd == "write_file" || cmd == "write_text_file") {
            Bytes data;
            if (cmd == "write_file") {
                auto b = a.bytes("data");
                if (!b) return std::unexpected(b.error());
                data = std::move(*b);
            } else {
                auto t = a.text("data");
                if (!t) return std::unexpected(t.error());
                data.assign(t->begin(), t->end());
            }
            int flags = O_WRONLY | O_CLOEXEC;
            // Without append the old content is cut off at open, before the first byte is written,
            // so a write that fails later does not bring it back.
            flags |= flag(options, "append", false) ? O_APPEND : O_TRUNC;
            if (flag(options, "create", true)) flags |= O_CREAT;
            // O_EXCL makes open fail if the name exists, and the kernel does the test and the
            // creation in one step. It overrides create: false, since O_CREAT is set again.
            if (flag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
            // The mode matters only when the file is created, and the process umask still takes
            // bits away: 0644 under umask 027 gives 0640.
            int fd = ::open(p.c_str(), flags, mode_option(options).value_or(0644));
            if (fd < 0) return std::unexpected(os_error(errno));
            auto w = write_all(fd, data.data(), data.size());
            ::close(fd);
            if (!w) return std::unexpected(w.error());
            return std::string("null");
        }
        if (cmd == "mkdir") {
            // The recursive form makes missing parents, accepts a folder that already exists and
            // ignores mode. The plain form fails on an existing name. Only the recursive form sets
            // ec, so the error line falls back to errno for the other.
            bool ok = flag(options, "recursive", false) ? (fs::create_directories(*path, ec), !ec)
                                                        : ::mkdir(p.c_str(), mode_option(options).value_or(0777)) == 0;
            if (!ok) return std::unexpected(os_error(ec ? ec.value() : errno));
            return std::string("null");
        }
        if (cmd == "read_dir") {
            json out = json::array();
            // increment stores its own result in ec, so a failed status query on one entry does
            // not end the listing, whereas a failure to open or advance does.
            for (fs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
                auto st = it->symlink_status(ec);
                bool link = fs::is_symlink(st);
                // For a link the two type flags describe its target, and a dangling link gets
                // false for both. Other entries reuse the status already read.
                auto target = link ? it->status(ec) : st;
                out.push_back({{"name", it->path().filename().string()},
                               {"isDirectory", fs::is_directory(target)},
                               {"isFile", fs::is_regular_file(target)},
                               {"isSymlink", link}});
            }
            if (ec) return std::unexpected(os_error(ec.value()));
            return dump(out);
        }
        if (cmd == "remove") {
            // The recursive form treats a missing path as done, whereas the plain one reports it.
            // Plain remove deletes a file, a link or an empty folder.
            if (flag(options, "recursive", false)) {
                fs::remove_all(*path, ec);
                if (ec) return std::unexpected(os_error(ec.value()));
            } else if (::remove(p.c_str()) != 0) {
                return std::unexpected(os_error(errno));
            }
            return std::string("null");
        }
        if (cmd == "truncate") {
            const json* len = a.find("len");
            // A len that is absent or not an unsigned number means 0, which empties the file.
            off_t n = len && len->is_number_unsigned() ? static_cast<off_t>(len->get<std::uint64_t>()) : 0;
            if (::truncate(p.c_str(), n) != 0) return std::unexpected(os_error(errno));
            return std::string("null");
        }
        // open / create
        int flags = O_CLOEXEC;
        if (cmd == "create") {
            flags |= O_RDWR | O_CREAT | O_TRUNC;
        } else {
            bool rd = flag(options, "read", true), wr = flag(options, "write", false), ap = flag(options, "append", false);
            // Read is on by default, so {"append": true} alone opens O_RDWR with O_APPEND, while
            // {"read": false, "write": true} gives O_WRONLY. With all three off the result is
            // still O_RDONLY.
            flags |= (rd && (wr || ap)) ? O_RDWR : (wr || ap) ? O_WRONLY : O_RDONLY;
            if (ap) flags |= O_APPEND;
            if (flag(options, "truncate", false)) flags |= O_TRUNC;
            if (flag(options, "create", false)) flags |= O_CREAT;
            if (flag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
        }
        // The owner exists before the descriptor does, so the descriptor is closed even if storing
        // the handle throws.
        auto h = std::make_shared<FileHandle>();
        h->fd = ::open(p.c_str(), flags, mode_option(options).value_or(0644));
        if (h->fd < 0) return std::unexpected(os_error(errno));
        return std::to_string(host_.resources().add(h));
    }

    // Both paths are admitted before anything changes on disk. An existing target file is replaced
    // by either command; a rename between file systems fails, as there is no fallback to copying.
    std::expected<std::string, std::string> two_paths(std::string_view cmd, const FacilityArgs& a) {
        auto from = scoped(a, cmd == "rename" ? "oldPath" : "fromPath");
        if (!from) return std::unexpected(from.error());
        auto to = scoped(a, cmd == "rename" ? "newPath" : "toPath");
        if (!to) return std::unexpected(to.error());
        std::error_code ec;
        if (cmd == "rename") fs::rename(*from, *to, ec);
        else fs::copy_file(*from, *to, fs::copy_options::overwrite_existing, ec);
        if (ec) return std::unexpected(os_error(ec.value()));
        return std::string("null");
    }

    std::expected<std::string, std::string> on_handle(std::string_view cmd, const FacilityArgs& a) {
        auto rid = a.uint("rid");
        if (!rid) return std::unexpected(rid.error());
        if (cmd == "read_text_file_lines_next") {
            auto reader = host_.resources().get<LineReader>(*rid);
            if (!reader) return std::unexpected("invalid resource id " + std::to_string(*rid));
            std::string line;
            // At the end the reader is closed here and the reply is null, so a further call with
            // the same id is an error. An empty line is the text "" and thus differs from the end.
            if (!std::getline(reader->in, line)) {
                host_.resources().close(*rid);
                return std::string("null");  // the end
            }
            // getline removes the \n only, so a line ending in \r\n still carries the \r.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return dump(json(line));
        }
        auto h = host_.resources().get<FileHandle>(*rid);
        if (!h) return std::unexpected("invalid resource id " + std::to_string(*rid));
        if (cmd == "read") {
            auto len = a.uint("len");
            if (!len) return std::unexpected(len.error());
            // One call asks for at most 64 MiB, whatever len says, which bounds the buffer. The
            // reply may hold fewer bytes than asked; for a len above 0 an empty reply means end of
            // file.
            Bytes buf(std::min<std::uint64_t>(*len, 64u << 20));
            ssize_t n;
            do n = ::read(h->fd, buf.data(), buf.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(os_error(errno));
            buf.resize(static_cast<std::size_t>(n));
            return bytes_json(buf);
        }
        if (cmd == "write") {
            auto data = a.bytes("data");
            if (!data) return std::unexpected(data.error());
            if (auto w = write_all(h->fd, data->data(), data->size()); !w) return std::unexpected(w.error());
            return std::to_string(data->size());
        }
        if (cmd == "seek") {
            const json* off = a.find("offset");
            const json* whence = a.find("whence");
            if (!off || !off->is_number_integer()) return std::unexpected(a.error("offset", "expected an integer"));
            // A whence that is absent or not an unsigned number counts as 0, from the start. The
            // check that follows keeps the index inside kWhence.
            int w = whence && whence->is_number_unsigned() ? whence->get<int>() : 0;
            if (w < 0 || w > 2) return std::unexpected(a.error("whence", "expected 0, 1 or 2"));
            static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            // The reply is the new position from the start of the file: offset -10 with whence 2
            // on a 100-byte file gives 90.
            auto pos = ::lseek(h->fd, static_cast<off_t>(off->get<std::int64_t>()), kWhence[w]);
            if (pos < 0) return std::unexpected(os_error(errno));
            return std::to_string(pos);
        }
        if (cmd == "fstat") {
            struct stat st;
            if (::fstat(h->fd, &st) != 0) return std::unexpected(os_error(errno));
            return dump(file_info(st, false));
        }
        // ftruncate
        const json* len = a.find("len");
        // As in truncate, no usable len means 0. The handle's position stays where it was, even if
        // that is now past the end.
        off_t n = len && len->is_number_unsigned() ? static_cast<off_t>(len->get<std::uint64_t>()) : 0;
        if (::ftruncate(h->fd, n) != 0) return std::unexpected(os_error(errno));
        return std::string("null");
    }

    HostServices& host_;
};

}  // namespace

std::unique_ptr<Facility> make_fs_facility(HostServices& host) { return std::make_unique<FsFacility>(host); }

}  // namespace ferncove::webhost
