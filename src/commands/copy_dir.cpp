#include "copy_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

Result not_regular() { return std::unexpected(std::string(kNotRegularFileError)); }

bool is_dir_following(int dirfd, const char* name) {
    struct stat st;
    return ::fstatat(dirfd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

struct Entry {
    std::string name;
    unsigned char type;  // DT_*; DT_UNKNOWN only when even a stat could not tell
};

// A whole listing, in the system's order. error is the errno that ended it early, or 0.
struct Listing {
    std::vector<Entry> entries;
    int error = 0;
};

// Reads the listing of the open folder dirfd (which stays open), telling folders from the rest
// where the file system leaves the type out.
std::shared_ptr<const Listing> read_listing(int dirfd) {
    auto l = std::make_shared<Listing>();
    alignas(dirent64) char buf[32768];
    for (;;) {
        const ssize_t n = ::getdents64(dirfd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            l->error = errno;
            break;
        }
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const dirent64*>(buf + off);
            off += e->d_reclen;
            if (is_dot_or_dotdot(e->d_name)) continue;
            unsigned char type = e->d_type;
            struct stat st;
            if (type == DT_UNKNOWN && ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode))
                type = DT_DIR;
            l->entries.push_back(Entry{e->d_name, type});
        }
    }
    return l;
}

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
    std::shared_ptr<const Listing> listing;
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
    Result push(std::string name, FolderPtr folder, std::shared_ptr<const Listing> listing) {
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

constexpr std::uint64_t kNoFailure = std::numeric_limits<std::uint64_t>::max();

// Runs the work on the files of a tree on a few threads while one thread walks it. Every entry
// has its place in the order of a plain walk (sequence numbers); the result is what that walk
// would give: the failure with the lowest number wins, every entry before it is finished, and
// entries after it are skipped once it is known. Copying and deleting thousands of files is bound
// by per-file waits in the kernel (on this kind of file system a delete waits for its discard),
// which overlap across threads. finished(spread, folder) runs once nothing is pending in a folder.
template <class Ctx, class Work, class Finished>
class Spread {
public:
    Spread(Work work, Finished finished) : work_(std::move(work)), finished_(std::move(finished)) {}
    ~Spread() { stop(); }
    Spread(const Spread&) = delete;
    Spread& operator=(const Spread&) = delete;

    bool failed() const { return failed_at_.load() != kNoFailure; }
    bool failed_before(std::uint64_t seq) const { return failed_at_.load() < seq; }

    void fail(std::uint64_t seq, std::string error) {
        std::lock_guard lock(mutex_);
        if (seq < failed_at_.load()) {
            error_ = std::move(error);
            failed_at_.store(seq);
        }
    }

    // A new folder, once fewer than kMaxOpenFolders are open.
    FolderPtr new_folder() {
        while (open_folders_.load() >= kMaxOpenFolders) {
            if (workers_.empty()) {
                if (!help_once()) break;
                continue;
            }
            std::unique_lock lock(gauge_mutex_);
            gauge_cv_.wait_for(lock, std::chrono::milliseconds(20),
                               [&] { return open_folders_.load() < kMaxOpenFolders; });
        }
        ++open_folders_;
        return FolderPtr(new Folder, [this](Folder* f) {
            delete f;
            --open_folders_;
            { std::lock_guard lock(gauge_mutex_); }
            gauge_cv_.notify_all();
        });
    }

    // Hands over entries [first, first + count) of the folder's listing, the first with number seq.
    void submit(const FolderPtr& folder, const std::shared_ptr<const Listing>& listing,
                std::size_t first, std::size_t count, std::uint64_t seq) {
        if (count == 0) return;
        folder->pending.fetch_add(count);
        auto batch = std::make_shared<Batch>(folder, listing, first, count, seq);
        bool worth_threads;
        {
            std::lock_guard lock(mutex_);
            open_.push_back(std::move(batch));
            ++unfinished_;
            worth_threads = count > 1 || unfinished_ > 1;
        }
        work_cv_.notify_all();
        if (!started_ && worth_threads) start_workers();
    }

    // Ends one pending thing of the folder; the last one finishes it.
    void release(Folder& folder) {
        const std::size_t left = folder.pending.fetch_sub(1) - 1;
        if (left == 0) finished_(*this, folder);
        if (left <= 1) {
            { std::lock_guard lock(mutex_); }  // so that a waiter cannot miss it
            done_cv_.notify_all();
        }
    }

    // Until the walker's hold is all that is pending in the folder.
    void wait_alone(const Folder& folder) { help_until([&] { return folder.pending.load() <= 1; }); }

    Result finish() {
        help_until([&] { return unfinished_ == 0; });
        stop();
        if (failed()) return std::unexpected(std::move(error_));
        return {};
    }

private:
    struct Batch {
        Batch(FolderPtr f, std::shared_ptr<const Listing> l, std::size_t from, std::size_t n, std::uint64_t s)
            : folder(std::move(f)), listing(std::move(l)), first(from), count(n), seq(s), left(n) {}
        FolderPtr folder;
        std::shared_ptr<const Listing> listing;
        std::size_t first, count;
        std::uint64_t seq;
        std::size_t next = 0, threads = 0;  // claimed so far, threads on it; under the lock
        std::atomic<std::size_t> left;      // not finished yet
    };
    using BatchPtr = std::shared_ptr<Batch>;

    // Under the lock. A thread stays with its batch; a new pick goes to the open batch with the
    // fewest threads, so threads spread over folders (creations and deletions in one folder take
    // turns on its lock). Answers false when nothing is open.
    bool claim(BatchPtr& mine, BatchPtr& retired, std::size_t& index) {
        if (!mine || mine->next == mine->count) {
            if (mine) --mine->threads;
            retired = std::move(mine);  // dropped outside the lock
            if (open_.empty()) return false;
            auto best = open_.begin();
            for (auto it = open_.begin(); it != open_.end() && it - open_.begin() < 16; ++it)
                if ((*it)->threads < (*best)->threads) best = it;
            mine = *best;
            ++mine->threads;
        }
        index = mine->next++;
        if (mine->next == mine->count) open_.erase(std::find(open_.begin(), open_.end(), mine));
        return true;
    }

    void run(Ctx& ctx, Batch& batch, std::size_t i) {
        const std::uint64_t seq = batch.seq + i;
        if (!failed_before(seq)) {
            Result r;
            try {
                r = work_(ctx, *batch.folder, batch.listing->entries[batch.first + i]);
            } catch (const std::bad_alloc&) {
                r = os_fail(ENOMEM);  // nothing may escape a helper thread
            }
            if (!r) fail(seq, std::move(r.error()));
        }
        FolderPtr folder = batch.folder;
        const bool batch_done = batch.left.fetch_sub(1) == 1;
        if (batch_done) {
            batch.folder.reset();  // its descriptors may close once the folder is done
            std::lock_guard lock(mutex_);
            --unfinished_;
        }
        release(*folder);
        if (batch_done) done_cv_.notify_all();
    }

    // Under no lock: runs one open entry on the calling thread; false when none is open.
    bool help_once() {
        BatchPtr retired;
        std::size_t i;
        std::unique_lock lock(mutex_);
        if (!claim(own_batch_, retired, i)) return false;
        BatchPtr batch = own_batch_;
        lock.unlock();
        run(own_, *batch, i);
        return true;
    }

    template <class Done>
    void help_until(Done done) {
        std::unique_lock lock(mutex_);
        while (!done()) {
            BatchPtr retired;
            std::size_t i;
            if (!claim(own_batch_, retired, i)) {
                lock.unlock();
                retired.reset();
                lock.lock();
                if (!done()) done_cv_.wait(lock);
                continue;
            }
            BatchPtr batch = own_batch_;
            lock.unlock();
            retired.reset();
            run(own_, *batch, i);
            lock.lock();
        }
    }

    void start_workers() {
        started_ = true;
        const unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
        try {
            for (unsigned t = 1; t < threads; ++t) workers_.emplace_back([this] { work_loop(); });
        } catch (const std::system_error&) {
            // Fewer helpers, same result.
        }
    }

    void work_loop() {
        Ctx ctx;
        BatchPtr mine;
        std::unique_lock lock(mutex_);
        for (;;) {
            BatchPtr retired;
            std::size_t i;
            if (claim(mine, retired, i)) {
                BatchPtr batch = mine;
                lock.unlock();
                retired.reset();
                run(ctx, *batch, i);
                lock.lock();
                continue;
            }
            lock.unlock();
            retired.reset();
            lock.lock();
            if (stopping_) return;
            if (open_.empty()) work_cv_.wait(lock);
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_cv_.notify_all();
        workers_.clear();  // joins
        own_batch_.reset();
        open_.clear();
    }

    Work work_;
    Finished finished_;
    Ctx own_;
    std::mutex gauge_mutex_;
    std::condition_variable gauge_cv_;
    std::atomic<std::size_t> open_folders_{0};
    std::mutex mutex_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<BatchPtr> open_;  // batches with entries not yet claimed
    BatchPtr own_batch_;
    std::size_t unfinished_ = 0;
    bool started_ = false, stopping_ = false;
    std::atomic<std::uint64_t> failed_at_{kNoFailure};
    std::string error_;
    std::vector<std::jthread> workers_;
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
        std::shared_ptr<const Listing> listing;
        Result pushed = enter(f, name, *child, listing);
        if (pushed) pushed = stack.push(name, std::move(child), std::move(listing));
        if (!pushed) return spread.fail(seq, pushed.error());
        ++seq;
    }
}

// One copying thread. It remembers which kernel fast paths the file systems refused, so a tree
// of thousands of files pays for a refused attempt once, not per file.
class Copier {
public:
    // Any entry but a folder.
    Result copy_entry(int src_fd, int dst_fd, const char* name, unsigned char type, bool keep_times) {
        if (type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(src_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_fail(errno);
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_REG) return copy_file_at(src_fd, name, dst_fd, name, keep_times);
        if (type == DT_LNK) {
            // Only a link to a regular file is copied, as that file's content.
            struct stat st;
            if (::fstatat(src_fd, name, &st, 0) != 0) return os_fail(errno);
            if (!S_ISREG(st.st_mode)) return not_regular();
            return copy_file_at(src_fd, name, dst_fd, name, keep_times);
        }
        // Pipes, sockets and devices are refused without being opened: opening a pipe would wait
        // for a writer, and opening a device can act on it.
        return not_regular();
    }

    Result copy_file_at(int src_dir, const char* src_name, int dst_dir, const char* dst_name, bool keep_times) {
        // O_NONBLOCK: should the entry have become a pipe since it was listed, the open must not
        // wait; fstat below refuses it.
        Fd in(::openat(src_dir, src_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!in) return os_fail(errno);
        struct stat st;
        if (::fstat(in.get(), &st) != 0) return os_fail(errno);
        if (!S_ISREG(st.st_mode)) return not_regular();
        const mode_t mode = st.st_mode & 07777;
        Fd out(::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (!out) return os_fail(errno);
        // The creation mode passed the umask and an existing file kept its own: set the bits again
        // where they differ.
        struct stat ost;
        if (::fstat(out.get(), &ost) != 0) return os_fail(errno);
        if (S_ISREG(ost.st_mode) && (ost.st_mode & 07777) != mode && ::fchmod(out.get(), mode) != 0)
            return os_fail(errno);
        if (auto copied = copy_content(in.get(), out.get(), st.st_size); !copied) return copied;
        const timespec times[2] = {st.st_atim, st.st_mtim};
        if (keep_times && ::futimens(out.get(), times) != 0) return os_fail(errno);
        return {};
    }

private:
    Result copy_content(int in, int out, off_t size) {
        if (size > 0 && clone_ok_) {
            if (::ioctl(out, FICLONE, in) == 0) return {};
            if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV ||
                errno == ENOSYS)
                clone_ok_ = false;
        }
        // A size of 0 may still hide content (files of virtual file systems); read/write finds it.
        if (size > 0 && range_ok_) {
            bool copied_any = false;
            off_t copied = 0;
            for (;;) {
                ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
                if (n > 0) {
                    copied_any = true;
                    // The size was read a moment ago from the open file: no call to find the end.
                    if ((copied += n) >= size) return {};
                    continue;
                }
                if (n == 0) {
                    if (copied_any) return {};
                    break;  // nothing came: let read/write decide
                }
                if (errno == EINTR) continue;
                if (!copied_any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                                    errno == EOPNOTSUPP)) {
                    range_ok_ = false;
                    break;
                }
                return os_fail(errno);
            }
        }
        return read_write(in, out);
    }

    Result read_write(int in, int out) {
        if (buf_.empty()) buf_.resize(std::size_t{1} << 18);
        for (;;) {
            ssize_t n = ::read(in, buf_.data(), buf_.size());
            if (n == 0) return {};
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_fail(errno);
            }
            if (auto w = write_all(out, std::string_view(buf_.data(), static_cast<std::size_t>(n))); !w) return w;
        }
    }

    bool clone_ok_ = true;
    bool range_ok_ = true;
    std::vector<char> buf_;
};

// Makes the target folder name inside the parent's target and opens both sides of it into folder.
Result open_copy_pair(const Folder& parent, const char* name, Folder& folder) {
    const int src_fd = parent.fd[0].get(), dst_fd = parent.fd[1].get();
    if (::mkdirat(dst_fd, name, 0777) != 0) {
        int err = errno;
        if (!is_dir_following(dst_fd, name)) return os_fail(err);
    }
    folder.fd[0] = Fd(::openat(src_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd[0]) return os_fail(errno);
    folder.fd[1] = Fd(::openat(dst_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.fd[1]) return os_fail(errno);
    return {};
}

Result mkdir_one(const fs::path& p) {
    if (::mkdir(p.c_str(), 0777) == 0) return {};
    int err = errno;
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_fail(err);
}

struct NoContext {};

// Removes the folder at path with everything inside it (dry_run: only finds out whether that
// would work). Folders are entered in listing order and their files go to the workers; a folder
// near the top is removed by whoever ends the last thing pending in it, a deeper one by the walker
// on its way up (so that waiting folders never hold a descriptor per level).
Result remove_tree(const fs::path& path, bool dry_run) {
    auto unlink_entry = [](NoContext&, Folder& folder, const Entry& e) -> Result {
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
    auto may_empty = [&](int parent_fd, const char* name, const Listing& l) -> Result {
        if (!dry_run || l.entries.empty()) return {};
        if (::faccessat(parent_fd, name, W_OK | X_OK, AT_EACCESS) != 0) return os_fail(errno);
        return {};
    };
    auto make = [&] { return spread.new_folder(); };

    FrameStack stack(1);
    FolderPtr root = make();
    root->fd[0] = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root->fd[0]) return os_fail(errno);
    auto listing = read_listing(root->fd[0].get());
    if (auto ok = may_empty(AT_FDCWD, path.c_str(), *listing); !ok) return ok;
    (void)stack.push("", std::move(root), std::move(listing));
    auto enter = [&](Frame& parent, const std::string& name, Folder& child, std::shared_ptr<const Listing>& l) -> Result {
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
    if (!dry_run && ::rmdir(path.c_str()) != 0) return os_fail(errno);
    return {};
}

}  // namespace

std::expected<void, std::string> create_dir_all(const fs::path& path) {
    if (path.empty()) return {};
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    int err = errno;
    if (err != ENOENT) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return os_fail(err);
    }
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return os_fail(err);
    if (auto r = create_dir_all(parent); !r) return r;
    return mkdir_one(path);
}

std::expected<void, std::string> remove_dir_all(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) return os_fail(errno);
        return {};
    }
    return remove_tree(path, false);
}

std::expected<void, std::string> check_removable(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    return remove_tree(path, true);
}

std::expected<void, std::string> copy_dir_all(const fs::path& src, const fs::path& dst, CopyTimes times) {
    if (auto made = create_dir_all(dst); !made) return made;
    auto copy_entry = [keep = times == CopyTimes::Keep](Copier& c, Folder& folder, const Entry& e) {
        return c.copy_entry(folder.fd[0].get(), folder.fd[1].get(), e.name.c_str(), e.type, keep);
    };
    auto nothing_to_finish = [](auto&, Folder&) {};
    Spread<Copier, decltype(copy_entry), decltype(nothing_to_finish)> spread(copy_entry, nothing_to_finish);
    auto make = [&] { return spread.new_folder(); };

    FrameStack stack(2);
    FolderPtr root = make();
    root->fd[0] = Fd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd[0]) return os_fail(errno);
    root->fd[1] = Fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root->fd[1]) return os_fail(errno);
    auto listing = read_listing(root->fd[0].get());
    (void)stack.push("", std::move(root), std::move(listing));
    auto enter = [](Frame& parent, const std::string& name, Folder& child, std::shared_ptr<const Listing>& l) {
        Result opened = open_copy_pair(*parent.folder, name.c_str(), child);
        if (opened) l = read_listing(child.fd[0].get());
        return opened;
    };
    auto leave = [&](std::uint64_t seq) {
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

std::expected<void, std::string> copy_regular_file(const fs::path& src, const fs::path& dst, CopyTimes times) {
    struct stat st;
    if (::stat(src.c_str(), &st) != 0) return os_fail(errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
    Copier copier;
    return copier.copy_file_at(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), times == CopyTimes::Keep);
}

}  // namespace ferncove
