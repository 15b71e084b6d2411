/*
 * Copies a tree through pairs of open folders, fd[0] on the source side and fd[1] on the target
 * side. copy_dir_all opens the two roots, gives walk the steps for entering and leaving a folder
 * and gives Spread the copying of single entries; spread.finish() then yields the answer. Below
 * the roots, entries are reached by name relative to these descriptors, not by full path.
 */
#include "copy_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/os_error.hpp"
#include "base/tree_spread.hpp"
#include "base/tree_walk.hpp"
#include "create_dir.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using namespace tree;

bool is_dir_following(int dirfd, const char* name) {
    struct stat st;
    return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Makes the target folder name inside the parent's target and opens both sides of it into folder.
Result open_copy_pair(const Folder& parent, const char* name, Folder& folder) {
    const int src_fd = parent.fd[0].get(), dst_fd = parent.fd[1].get();
    // A folder already there is merged into, even through a link. err is saved because fstatat may
    // overwrite errno.
    if (::mkdirat(dst_fd, name, 0777) != 0) {
        int err = errno;
        if (!is_dir_following(dst_fd, name)) return os_fail(err);
    }
    // A link on the source side makes this open fail, while the target side follows one, as
    // is_dir_following does.
    folder.fd[0] = Fd(::openat(src_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd[0]) return os_fail(errno);
    folder.fd[1] = Fd(::openat(dst_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd[1]) return os_fail(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_all(const fs::path& src, const fs::path& dst, CopyTimes times) {
    if (auto made = create_dir_all(dst); !made) return made;
    auto copy_entry = [keep = times == CopyTimes::Keep](FileCopier& c, Folder& folder, const DirEntry& e) {
        return c.copy_entry(folder.fd[0].get(), folder.fd[1].get(), e.name.c_str(), e.type, keep);
    };
    auto nothing_to_finish = [](auto&, Folder&) {};
    Spread<FileCopier, decltype(copy_entry), decltype(nothing_to_finish)> spread(copy_entry, nothing_to_finish);
    auto make = [&] { return spread.new_folder(); };

    FrameStack stack(2);
    FolderPtr root = make();
    // No O_NOFOLLOW here: src itself may be a link to a folder.
    root->fd[0] = Fd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd[0]) return os_fail(errno);
    root->fd[1] = Fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd[1]) return os_fail(errno);
    auto listing = read_listing(root->fd[0].get());
    (void)stack.push("", std::move(root), std::move(listing));
    auto enter = [](Frame& parent, const std::string& name, Folder& child, std::shared_ptr<const DirListing>& l) {
        Result opened = open_copy_pair(*parent.folder, name.c_str(), child);
        if (opened) l = read_listing(child.fd[0].get());
        return opened;
    };
    auto leave = [&](std::uint64_t seq) {
        // Held across pop, which takes the frame off the stack, because release still needs the
        // folder.
        const FolderPtr done = stack.top().folder;
        if (auto up = stack.pop(make); !up) {
            spread.fail(seq, up.error());
            return false;
        }
        spread.release(*done);
        return true;
    };
    walk(spread, stack, true, enter, leave);
    return spread.finish();
}

std::expected<void, std::string> copy_file_or_dir(const fs::path& src, const fs::path& dst, CopyTimes times) {
    struct stat st{};
    // A src that stat cannot reach counts as no folder, so copy_regular_file gives the answer for
    // it.
    const bool is_dir = ::stat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return is_dir ? copy_dir_all(src, dst, times) : copy_regular_file(src, dst, times);
}

}  // namespace ferncove
