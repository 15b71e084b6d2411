#pragma once
// The walk that copying and removing a tree share: folders depth first in listing order, the
// other entries handed in runs to a spread (tree_spread.hpp), a fixed number of descriptors held
// however deep the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/dir_listing.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ferncove::tree {

using Result = std::expected<void, std::string>;

// One folder of a walk: its open descriptors (the source and, when copying, the target) and
// what is still pending inside it.
struct Folder {
    std::array<Fd, 2> fd;
    // The walker's hold while it is inside, entries handed to the workers and not finished, and
    // (when deleting) sub-folders not removed yet. Whoever ends the last one finishes the folder.
    std::atomic<std::size_t> pending{1};
    // Deleting: a folder that is removed from its parent when it is finished.
    std::shared_ptr<Folder> parent;
    std::string name;
    std::uint64_t seq = 0;  // of that removal in a plain walk
};
using FolderPtr = std::shared_ptr<Folder>;

// One folder on the way from the root to where the walk stands.
struct Frame {
    std::string name;  // in the parent folder
    std::shared_ptr<const DirListing> listing;
    std::size_t next = 0;  // first entry not yet handled
    FolderPtr folder;      // empty while parked
    std::weak_ptr<Folder> parked;
    std::array<std::pair<dev_t, ino_t>, 2> id{};
};

// Folders deeper than this give their descriptors back while a child is walked and find them
// again through ".." on the way up, so a tree of any depth needs a fixed number of descriptors.
constexpr std::size_t kHeldLevels = 16;
// Folders open at once (the walker's own and those with work in flight).
constexpr std::size_t kMaxOpenFolders = 128;

class FrameStack {
public:
    explicit FrameStack(int sides) : sides_(sides) {}

    bool empty() const { return frames_.empty(); }
    std::size_t depth() const { return frames_.size(); }
    Frame& top() { return frames_.back(); }

    // Parks the parent when it lies kHeldLevels or more below the root.
    Result push(std::string name, FolderPtr folder, std::shared_ptr<const DirListing> listing) {
        if (frames_.size() > kHeldLevels) {
            Frame& parent = frames_.back();
            for (int k = 0; k < sides_; ++k) {
                struct stat st;
                if (::fstat(parent.folder->fd[k].get(), &st) != 0) return os_fail(errno);
                parent.id[k] = {st.st_dev, st.st_ino};
            }
            parent.parked = parent.folder;
            parent.folder.reset();
        }
        frames_.push_back(Frame{std::move(name), std::move(listing), 0, std::move(folder), {}, {}});
        return {};
    }

    // Leaves the top folder; the one below gets its descriptors back (a new Folder from make when
    // they were closed meanwhile).
    template <class Make>
    Result pop(Make make) {
        const Frame child = std::move(frames_.back());
        frames_.pop_back();
        if (frames_.empty()) return {};
        Frame& parent = frames_.back();
        if (parent.folder || (parent.folder = parent.parked.lock())) return {};
        FolderPtr folder = make();
        for (int k = 0; k < sides_; ++k) {
            Fd up(::openat(child.folder->fd[k].get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!up) return os_fail(errno);
            struct stat st;
            if (::fstat(up.get(), &st) != 0) return os_fail(errno);
            // The folder was moved away while the walk was inside it.
            if (std::pair(st.st_dev, st.st_ino) != parent.id[k]) return os_fail(ENOENT);
            folder->fd[k] = std::move(up);
        }
        parent.folder = std::move(folder);
        return {};
    }

private:
    int sides_;
    std::vector<Frame> frames_;
};

// Hands the run of non-folder entries that starts at the top frame's next entry to the workers
// and answers how many entries it took.
template <class S>
std::size_t submit_files(S& spread, Frame& f, std::uint64_t seq) {
    const auto& entries = f.listing->entries;
    std::size_t end = f.next;
    while (end < entries.size() && entries[end].type != DT_DIR) ++end;
    const std::size_t count = end - f.next;
    spread.submit(f.folder, f.listing, f.next, count, seq);
    f.next = end;
    return count;
}

// The walk that copying and deleting share: folders depth first in listing order, every run of
// other entries handed to the workers (unless hand_out is false). enter(parent, name, child,
// listing) opens a sub-folder into child and reads its listing; leave(seq) ends the top folder,
// the root excepted, and answers false once it has recorded a failure.
template <class S, class Enter, class Leave>
void walk(S& spread, FrameStack& stack, bool hand_out, Enter enter, Leave leave) {
    std::uint64_t seq = 0;
    while (!spread.failed()) {
        Frame& f = stack.top();
        const auto& entries = f.listing->entries;
        if (f.next == entries.size()) {
            if (f.listing->error) return spread.fail(seq, os_error_text(f.listing->error));
            if (stack.depth() == 1 || !leave(seq++)) return;
            continue;
        }
        if (entries[f.next].type != DT_DIR) {
            if (hand_out) seq += submit_files(spread, f, seq);
            else while (f.next < entries.size() && entries[f.next].type != DT_DIR) ++f.next;
            continue;
        }
        const std::string& name = entries[f.next++].name;
        FolderPtr child = spread.new_folder();
        std::shared_ptr<const DirListing> listing;
        Result pushed = enter(f, name, *child, listing);
        if (pushed) pushed = stack.push(name, std::move(child), std::move(listing));
        if (!pushed) return spread.fail(seq, pushed.error());
        ++seq;
    }
}

}  // namespace ferncove::tree
