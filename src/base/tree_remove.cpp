#include "tree_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/tree_spread.hpp"
#include "base/tree_walk.hpp"

namespace ferncove {

namespace {

using namespace tree;

struct NoContext {};

// Removes the folder path of the folder at with everything inside it (dry_run: only finds out
// whether that would work). Folders are entered in listing order and their files go to the
// workers; a folder near the top is removed by whoever ends the last thing pending in it, a deeper
// one by the walker on its way up (so that waiting folders never hold a descriptor per level).
Result remove_tree(int at, const char* path, bool dry_run) {
    auto unlink_entry = [](NoContext&, Folder& folder, const DirEntry& e) -> Result {
        const int dfd = folder.fd[0].get();
        struct stat st;
        // An entry the listing could not type is looked at once more, as a plain walk would.
        if (e.type == DT_UNKNOWN && ::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return os_fail(errno);
        if (::unlinkat(dfd, e.name.c_str(), 0) != 0 && errno != ENOENT) return os_fail(errno);
        return {};
    };
    auto remove_finished = [dry_run](auto& spread, Folder& folder) {
        if (!folder.parent) return;
        if (!dry_run && !spread.failed_before(folder.seq) &&
            ::unlinkat(folder.parent->fd[0].get(), folder.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            spread.fail(folder.seq, last_os_error());
        const FolderPtr parent = std::move(folder.parent);
        spread.release(*parent);
    };
    Spread<NoContext, decltype(unlink_entry), decltype(remove_finished)> spread(unlink_entry, remove_finished);
    // Emptying a folder takes write and search permission on it; removing an empty one only on
    // its parent, which is checked one level up.
    auto may_empty = [&](int parent_fd, const char* name, const DirListing& l) -> Result {
        if (!dry_run || l.entries.empty()) return {};
        if (::faccessat(parent_fd, name, W_OK | X_OK, AT_EACCESS) != 0) return os_fail(errno);
        return {};
    };
    auto make = [&] { return spread.new_folder(); };

    FrameStack stack(1);
    FolderPtr root = make();
    root->fd[0] = Fd(::openat(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root->fd[0]) return os_fail(errno);
    auto listing = read_listing(root->fd[0].get());
    if (auto ok = may_empty(at, path, *listing); !ok) return ok;
    (void)stack.push("", std::move(root), std::move(listing));
    auto enter = [&](Frame& parent, const std::string& name, Folder& child, std::shared_ptr<const DirListing>& l) -> Result {
        child.fd[0] = Fd(::openat(parent.folder->fd[0].get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.fd[0]) return os_fail(errno);
        l = read_listing(child.fd[0].get());
        if (auto ok = may_empty(parent.folder->fd[0].get(), name.c_str(), *l); !ok) return ok;
        if (stack.depth() < kHeldLevels) {
            // Removed when finished, from here: the parent waits for it.
            child.parent = parent.folder;
            child.name = name;
            parent.folder->pending.fetch_add(1);
        }
        return {};
    };
    auto leave = [&](std::uint64_t removal) {
        const FolderPtr done = stack.top().folder;
        const std::string name = stack.top().name;
        if (done->parent) {
            done->seq = removal;
            (void)stack.pop(make);  // the parent is held: nothing to reopen
            spread.release(*done);
            return true;
        }
        spread.wait_alone(*done);
        if (spread.failed()) return false;
        if (auto up = stack.pop(make); !up) {
            spread.fail(removal, up.error());
            return false;
        }
        const int parent_fd = stack.top().folder->fd[0].get();
        if (!dry_run && ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            spread.fail(removal, last_os_error());
            return false;
        }
        return true;
    };
    walk(spread, stack, !dry_run, enter, leave);
    if (auto done = spread.finish(); !done) return done;
    if (!dry_run && ::unlinkat(at, path, AT_REMOVEDIR) != 0) return os_fail(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> remove_dir_all_at(int dirfd, const char* name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dirfd, name, 0) != 0) return os_fail(errno);
        return {};
    }
    return remove_tree(dirfd, name, false);
}

std::expected<void, std::string> remove_dir_all(const std::filesystem::path& path) {
    return remove_dir_all_at(AT_FDCWD, path.c_str());
}

std::expected<void, std::string> check_removable(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return remove_tree(AT_FDCWD, path.c_str(), true);
}

}  // namespace ferncove
