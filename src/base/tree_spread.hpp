#pragma once
// The work on the files of a tree, on a few threads while one thread walks it (tree_walk.hpp).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "base/first_failure.hpp"
#include "base/os_error.hpp"
#include "base/parallel_for.hpp"
#include "base/tree_walk.hpp"

namespace ferncove::tree {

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

    bool failed() const { return failure_.any(); }
    bool failed_before(std::uint64_t seq) const { return failure_.before(seq); }
    void fail(std::uint64_t seq, std::string error) { failure_.record(seq, std::move(error)); }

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
    void submit(const FolderPtr& folder, const std::shared_ptr<const DirListing>& listing,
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
        return failure_.result();
    }

private:
    struct Batch {
        Batch(FolderPtr f, std::shared_ptr<const DirListing> l, std::size_t from, std::size_t n, std::uint64_t s)
            : folder(std::move(f)), listing(std::move(l)), first(from), count(n), seq(s), left(n) {}
        FolderPtr folder;
        std::shared_ptr<const DirListing> listing;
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
        workers_.start(default_threads() - 1, [this] { work_loop(); });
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
        workers_.join();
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
    FirstFailure failure_;
    HelperThreads workers_;
};

}  // namespace ferncove::tree
