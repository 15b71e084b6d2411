// The file system facility: file and folder work for the page, on paths inside the run-time scope
// (what the user picked in a dialog or dropped on the window) and nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file_copy.hpp"
#include "base/os_error.hpp"
#include "base/tree_remove.hpp"
#include "base/worker_pool.hpp"
#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// The replace handler matters for file names and file content, which need not be UTF-8: bad bytes
// become U+FFFD instead of making dump throw on a worker thread.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// An open file the page refers to by number. The object owns the descriptor and closes it when the
// resource goes; -1 means that none has been handed over yet.
struct FileHandle : Resource {
    int fd = -1;
    ~FileHandle() override {
        if (fd >= 0) ::close(fd);
    }
};

// A text file read line by line across calls. It owns the stream, and fclose closes the descriptor
// beneath it as well.
struct LineReader : Resource {
    FILE* in = nullptr;
    ~LineReader() override {
        if (in) std::fclose(in);
    }
};

// The caller says whether the entry is a link, because a stat that followed the link describes its
// target and can no longer tell.
json file_info(const struct stat& st, bool is_link) {
    // Whole milliseconds: 1 s and 500,000,000 ns give 1500. The seconds are widened to 64 bits
    // before the multiplication.
    auto ms = [](const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000; };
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

// A value of another type counts as not given, so {"append": 1} leaves append at its default.
bool flag(const json* options, std::string_view key, bool dflt) {
    if (!options || !options->is_object()) return dflt;
    auto it = options->find(key);
    return it != options->end() && it->is_boolean() ? it->get<bool>() : dflt;
}

// JSON has no octal numbers, so the page sends 420 for 0644. A negative or non-integer mode is
// ignored and the caller's default applies.
std::optional<unsigned> mode_option(const json* options) {
    if (!options || !options->is_object()) return std::nullopt;
    auto it = options->find("mode");
    if (it == options->end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<unsigned>();
}


// These three tables decide which method runs a command, and handle refuses what is in none of
// them. on_handle ends in ftruncate and on_path in open/create without testing the name, so a
// command added to a table needs its own branch there, or it would run as one of those.
bool on_handle_command(std::string_view cmd) {
    return cmd == "read" || cmd == "write" || cmd == "seek" || cmd == "fstat" || cmd == "ftruncate" ||
           cmd == "read_text_file_lines_next";
}
bool two_paths_command(std::string_view cmd) { return cmd == "rename" || cmd == "copy_file"; }
bool on_path_command(std::string_view cmd) {
    return cmd == "read_file" || cmd == "read_text_file" || cmd == "read_text_file_lines" || cmd == "write_file" ||
           cmd == "write_text_file" || cmd == "exists" || cmd == "stat" || cmd == "lstat" || cmd == "mkdir" ||
           cmd == "read_dir" || cmd == "remove" || cmd == "truncate" || cmd == "open" || cmd == "create";
}

class FsFacility : public Facility {
public:
    explicit FsFacility(HostServices& host) : host_(host), pool_("fs", 8, 1024) {}
    std::string_view name() const override { return "fs"; }

    // Every command touches the disk, which may be slow (a network folder, a spun-down drive):
    // the work runs on the facility's bounded pool, never on the main thread.
    bool handle(FacilityCall& call) override {
        const std::string_view cmd = call.command;
        if (!on_handle_command(cmd) && !two_paths_command(cmd) && !on_path_command(cmd))
            return false;  // watch, unwatch and the scope names of the default set
        // The job runs after handle has returned, so it takes copies: the command as a string
        // instead of a view, and the arguments by value. The answer is sent from the worker
        // thread.
        auto taken = pool_.submit([this, cmd = std::string(cmd), args = *call.args, respond = call.respond] {
            FacilityArgs a(cmd, args);
            auto r = on_handle_command(cmd) ? on_handle(cmd, a) : two_paths_command(cmd) ? two_paths(cmd, a) : on_path(cmd, a);
            respond(r ? reply_ok(std::move(*r)) : reply_error(r.error()));
        });
        // When the pool does not take the job, the lambda will not run, so the page is answered
        // here.
        if (!taken) return answer(call, reply_error(os_error_text(taken.error())));
        return true;
    }

private:
    // The one way a path argument enters this facility: the text is looked up in the scope, and a
    // path that cannot be located there ends the command with the scope's error.
    std::expected<ScopedPath, std::string> scoped(const FacilityArgs& a, std::string_view key) {
        auto text = a.text(key);
        if (!text) return std::unexpected(text.error());
        return host_.fs_scope().locate(*text);
    }

    // Every path is opened through its scope folder's descriptor (see ScopedPath): what the page
    // names is what is opened, whatever links appear in the folder meanwhile.
    std::expected<std::string, std::string> on_path(std::string_view cmd, const FacilityArgs& a) {
        auto path = scoped(a, "path");
        if (!path) return std::unexpected(path.error());
        const ScopedPath& sp = *path;
        const json* options = a.find("options");
        // Takes the error number as an argument so that errno is read at the call, before closing
        // descriptors or building the text can change it.
        auto failed = [&](int err) { return std::unexpected(sp.error_text(err)); };
        std::string leaf;
        // Both commands look at the entry itself, not at what a link points to, so a dangling link
        // exists. That is why the parent is opened and the last component is examined with
        // NOFOLLOW.
        if (cmd == "exists" || cmd == "lstat") {
            Fd dir = sp.open_parent(leaf);
            struct stat st;
            bool found = dir && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // Saved at once, since later calls may overwrite errno.
            int err = errno;
            // These two errors mean that the way to the parent was refused, not that the entry is
            // absent, so even "exists" reports them. For other failures "exists" answers false.
            if (!dir && (err == EXDEV || err == ELOOP)) return failed(err);
            if (cmd == "exists") return std::string(found ? "true" : "false");
            if (!found) return failed(err);
            return dump(file_info(st, S_ISLNK(st.st_mode)));
        }
        if (cmd == "stat") {
            // O_PATH gives a descriptor good enough for fstat without needing read permission on
            // the file.
            Fd fd = sp.open(O_PATH);
            struct stat st;
            if (!fd || ::fstat(fd.get(), &st) != 0) return failed(errno);
            return dump(file_info(st, false));
        }
        if (cmd == "read_file" || cmd == "read_text_file") {
            auto data = sp.read();
            if (!data) return std::unexpected(data.error());
            // The text is answered as a JSON string, the other command's content as bytes.
            if (cmd == "read_text_file") return dump(json(*data));
            return bytes_json(Bytes(data->begin(), data->end()));
        }
        if (cmd == "read_text_file_lines") {
            auto file = sp.open_file(O_RDONLY);
            if (!file) return std::unexpected(file.error());
            Fd fd = std::move(*file);
            auto reader = std::make_shared<LineReader>();
            reader->in = ::fdopen(fd.get(), "r");
            if (!reader->in) return failed(errno);
            // From a successful fdopen on, the stream owns the descriptor. Releasing it earlier
            // would leak it if fdopen failed; not releasing it would close it twice.
            fd.release();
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
            int flags = O_WRONLY;
            // Append and truncate exclude each other here. With no options the flags are O_WRONLY,
            // O_TRUNC and O_CREAT, which replaces the file or creates it with mode 0644 less the
            // umask.
            flags |= flag(options, "append", false) ? O_APPEND : O_TRUNC;
            if (flag(options, "create", true)) flags |= O_CREAT;
            // O_EXCL makes the open fail if the file already exists. It needs O_CREAT, so
            // "createNew" works even when "create" is false.
            if (flag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
            auto fd = sp.open_file(flags, mode_option(options).value_or(0644));
            if (!fd) return std::unexpected(fd.error());
            if (auto w = write_all(fd->get(), data); !w) return std::unexpected(w.error());
            return std::string("null");
        }
        if (cmd == "mkdir") {
            const mode_t mode = mode_option(options).value_or(0777);
            if (!flag(options, "recursive", false)) {
                Fd dir = sp.open_parent(leaf);
                if (!dir || ::mkdirat(dir.get(), leaf.c_str(), mode) != 0) return failed(errno);
                return std::string("null");
            }
            // Each missing folder in turn, each below the one before.
            ScopedPath step = sp;
            // Rebuilds the path from the scope folder down: for a/b/c the steps are a, a/b and
            // a/b/c, each made through its freshly opened parent.
            step.rel.clear();
            for (const auto& part : sp.rel) {
                step.rel /= part;
                Fd dir = step.open_parent(leaf);
                if (!dir) return failed(errno);
                // A folder that is already there is no error, so repeating the command succeeds.
                // An existing file gives EEXIST too, which is why the last step below checks the
                // result.
                if (::mkdirat(dir.get(), leaf.c_str(), mode) != 0 && errno != EEXIST) return failed(errno);
            }
            // Catches the case where the final name exists but is not a folder.
            if (!sp.open(O_PATH | O_DIRECTORY)) return failed(errno);
            return std::string("null");
        }
        if (cmd == "read_dir") {
            Fd fd = sp.open(O_RDONLY | O_DIRECTORY);
            if (!fd) return failed(errno);
            DIR* d = ::fdopendir(fd.get());
            if (!d) return failed(errno);
            // The directory stream owns the descriptor now, and closedir closes it.
            fd.release();
            json out = json::array();
            while (auto* e = ::readdir(d)) {
                std::string_view n(e->d_name);
                if (n == "." || n == "..") continue;
                struct stat st, target;
                // An entry can vanish between readdir and this call; it is left out rather than
                // failing the whole listing.
                if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                bool link = S_ISLNK(st.st_mode);
                // A link is described by its target, so a link to a folder has both isDirectory
                // and isSymlink true. If the target cannot be read, the link's own data stays and
                // both isDirectory and isFile are false.
                if (link && ::fstatat(::dirfd(d), e->d_name, &target, 0) == 0) st = target;
                out.push_back({{"name", std::string(n)},
                               {"isDirectory", S_ISDIR(st.st_mode)},
                               {"isFile", S_ISREG(st.st_mode)},
                               {"isSymlink", link}});
            }
            ::closedir(d);
            return dump(out);
        }
        if (cmd == "remove") {
            Fd dir = sp.open_parent(leaf);
            if (!dir) return failed(errno);
            // The recursive form treats a missing entry as success. The plain form reports it as
            // an error.
            if (flag(options, "recursive", false)) {
                // Something already gone is removed.
                struct stat st;
                if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) return failed(errno);
                } else if (auto removed = remove_dir_all_at(dir.get(), leaf.c_str()); !removed) {
                    return std::unexpected(removed.error());
                }
            } else if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 &&
                       (errno != EISDIR || ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) != 0)) {
                return failed(errno);
            }
            return std::string("null");
        }
        if (cmd == "truncate") {
            const json* len = a.find("len");
            // A missing or unsuitable "len" means 0, which empties the file.
            off_t n = len && len->is_number_unsigned() ? static_cast<off_t>(len->get<std::uint64_t>()) : 0;
            auto fd = sp.open_file(O_WRONLY);
            if (!fd) return std::unexpected(fd.error());
            if (::ftruncate(fd->get(), n) != 0) return failed(errno);
            return std::string("null");
        }
        // open / create
        int flags = 0;
        if (cmd == "create") {
            flags |= O_RDWR | O_CREAT | O_TRUNC;
        } else {
            bool rd = flag(options, "read", true), wr = flag(options, "write", false), ap = flag(options, "append", false);
            // Reading is on unless the page turns it off: {"write": true} gives O_RDWR, {"read":
            // false, "write": true} gives O_WRONLY, and no options give O_RDONLY. "append" counts
            // as writing.
            flags |= (rd && (wr || ap)) ? O_RDWR : (wr || ap) ? O_WRONLY : O_RDONLY;
            if (ap) flags |= O_APPEND;
            if (flag(options, "truncate", false)) flags |= O_TRUNC;
            if (flag(options, "create", false)) flags |= O_CREAT;
            if (flag(options, "createNew", false)) flags |= O_CREAT | O_EXCL;
        }
        auto h = std::make_shared<FileHandle>();
        auto fd = sp.open_file(flags, mode_option(options).value_or(0644));
        if (!fd) return std::unexpected(fd.error());
        // The handle takes the descriptor over, so it stays open after this call, until the
        // resource is destroyed.
        h->fd = fd->release();
        return std::to_string(host_.resources().add(h));
    }

    // Both paths must lie in the scope before anything is opened. The argument names depend on the
    // command: oldPath and newPath for a rename, fromPath and toPath for a copy.
    std::expected<std::string, std::string> two_paths(std::string_view cmd, const FacilityArgs& a) {
        auto from = scoped(a, cmd == "rename" ? "oldPath" : "fromPath");
        if (!from) return std::unexpected(from.error());
        auto to = scoped(a, cmd == "rename" ? "newPath" : "toPath");
        if (!to) return std::unexpected(to.error());
        if (cmd == "rename") {
            std::string from_leaf, to_leaf;
            Fd from_dir = from->open_parent(from_leaf);
            if (!from_dir) return std::unexpected(from->error_text(errno));
            Fd to_dir = to->open_parent(to_leaf);
            if (!to_dir) return std::unexpected(to->error_text(errno));
            // Works on the two parent folders, so a link is renamed itself and not its target. No
            // copy is tried as a fallback: across file systems the rename fails with the system's
            // error.
            if (::renameat(from_dir.get(), from_leaf.c_str(), to_dir.get(), to_leaf.c_str()) != 0)
                return std::unexpected(os_error_text(errno));
            return std::string("null");
        }
        auto opened_in = from->open_file(O_RDONLY);
        if (!opened_in) return std::unexpected(opened_in.error());
        Fd in = std::move(*opened_in);
        struct stat st;
        if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error_text(errno));
        auto opened_out = to->open_file(O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 07777);
        if (!opened_out) return std::unexpected(opened_out.error());
        Fd out = std::move(*opened_out);
        ::fchmod(out.get(), st.st_mode & 07777);
        if (auto copied = FileCopier().copy_content(in.get(), out.get(), st.st_size); !copied)
            return std::unexpected(copied.error());
        return std::string("null");
    }

    std::expected<std::string, std::string> on_handle(std::string_view cmd, const FacilityArgs& a) {
        auto rid = a.uint("rid");
        if (!rid) return std::unexpected(rid.error());
        if (cmd == "read_text_file_lines_next") {
            // Asking for the exact type keeps the id of a plain file handle from being used as a
            // line reader, and the other way round.
            auto reader = host_.resources().get<LineReader>(*rid);
            if (!reader) return std::unexpected("invalid resource id " + std::to_string(*rid));
            char* buf = nullptr;
            std::size_t cap = 0;
            ssize_t n = ::getline(&buf, &cap, reader->in);
            std::string line(buf ? buf : "", n > 0 ? static_cast<std::size_t>(n) : 0);
            // getline may allocate the buffer even when it fails, so it is freed on both paths,
            // after the line has been copied.
            std::free(buf);
            if (n < 0) {
                // The reader closes itself at the end or on a read error, so the page need not.
                // Asking again with the same id is then answered as an invalid resource.
                host_.resources().close(*rid);
                return std::string("null");  // the end
            }
            // One line ending is removed, \n or \r\n. An empty line is answered as "", which
            // differs from the null that marks the end.
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return dump(json(line));
        }
        auto h = host_.resources().get<FileHandle>(*rid);
        if (!h) return std::unexpected("invalid resource id " + std::to_string(*rid));
        if (cmd == "read") {
            auto len = a.uint("len");
            if (!len) return std::unexpected(len.error());
            // The page chooses the length, so one read is capped at 64 MiB: a request for
            // 100,000,000 bytes gets at most 67,108,864.
            Bytes buf(std::min<std::uint64_t>(*len, 64u << 20));
            ssize_t n;
            // A signal can interrupt the read before any data arrives; it is then simply repeated.
            do n = ::read(h->fd, buf.data(), buf.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(os_error_text(errno));
            // A read may return less than was asked for. At the end of the file n is 0 and the
            // answer is empty.
            buf.resize(static_cast<std::size_t>(n));
            return bytes_json(buf);
        }
        if (cmd == "write") {
            auto data = a.bytes("data");
            if (!data) return std::unexpected(data.error());
            if (auto w = write_all(h->fd, *data); !w) return std::unexpected(w.error());
            return std::to_string(data->size());
        }
        if (cmd == "seek") {
            const json* off = a.find("offset");
            const json* whence = a.find("whence");
            // Negative offsets are allowed: -10 with whence 2 moves to ten bytes before the end. A
            // fraction such as 1.5 is refused.
            if (!off || !off->is_number_integer()) return std::unexpected(a.error("offset", "expected an integer"));
            int w = whence && whence->is_number_unsigned() ? whence->get<int>() : 0;
            if (w < 0 || w > 2) return std::unexpected(a.error("whence", "expected 0, 1 or 2"));
            // Maps the page's 0, 1 and 2 to the system's names, so the code does not depend on
            // their numeric values. The range check above keeps the index inside the table.
            static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            auto pos = ::lseek(h->fd, static_cast<off_t>(off->get<std::int64_t>()), kWhence[w]);
            if (pos < 0) return std::unexpected(os_error_text(errno));
            return std::to_string(pos);
        }
        if (cmd == "fstat") {
            struct stat st;
            if (::fstat(h->fd, &st) != 0) return std::unexpected(os_error_text(errno));
            // The handle is already open, so whether it was reached through a link is not known
            // and isSymlink is false.
            return dump(file_info(st, false));
        }
        // ftruncate
        const json* len = a.find("len");
        off_t n = len && len->is_number_unsigned() ? static_cast<off_t>(len->get<std::uint64_t>()) : 0;
        if (::ftruncate(h->fd, n) != 0) return std::unexpected(os_error_text(errno));
        return std::string("null");
    }

    HostServices& host_;
    WorkerPool pool_;
};

}  // namespace

std::unique_ptr<Facility> make_fs_facility(HostServices& host) { return std::make_unique<FsFacility>(host); }

}  // namespace ferncove::webhost
