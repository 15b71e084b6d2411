#include "zip_unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/first_failure.hpp"
#include "base/os_error.hpp"
#include "base/parallel_for.hpp"
#include "base/unique_fd.hpp"
#include "commands/create_dir.hpp"

namespace ferncove {
namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

constexpr size_t kCopyBuffer = 256 * 1024;
// Fewer entries than this are written on the caller's thread alone: helpers would cost more.
constexpr std::uint64_t kMinParallelEntries = 16;
// Entries this large on average are worth a handle of their own per thread.
constexpr std::uint64_t kOwnHandleEntryBytes = 32 * 1024;


// Whether pred holds for a piece of name between "/" separators (empty pieces included).
template <class Pred>
bool any_piece(std::string_view name, Pred pred) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (pred(name.substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

bool has_dotdot_piece(std::string_view name) {
    return any_piece(name, [](std::string_view piece) { return piece == ".."; });
}

// What one entry becomes. An entry whose name is passed over is still opened: a failure to open
// it is still the answer.
struct Step {
    enum Kind : std::uint8_t { OpenOnly, Folder, File };
    std::uint64_t index = 0;
    Kind kind = OpenOnly;
    std::string name;  // the stored name, after the policy's separator rule
    std::string out;   // where it goes
    std::optional<mode_t> mode;
    bool folder_failed = false;
};

// The process's file-creation mask, read without setting it (umask() would change it for every
// thread for a moment); 022 where the system does not tell.
mode_t creation_mask() {
    const Fd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    const ssize_t n = status ? ::read(status.get(), buf, sizeof buf - 1) : -1;
    if (n > 0) {
        buf[n] = '\0';
        if (const char* line = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8)) & 0777;
    }
    return 022;
}

// The entry's step by the policy; a refused name is the entry's failure. Recorded bits pass the
// creation mask, as any file the process creates does.
std::expected<Step, std::string> decide(const ZipArchive& archive, std::uint64_t i, const fs::path& target,
                                        const UnpackPolicy& policy, mode_t mask) {
    Step step{.index = i, .name = zip_stored_name(archive, i)};
    if (policy.backslash_separates) std::replace(step.name.begin(), step.name.end(), '\\', '/');
    const bool nul = archive.name_has_nul(i);
    const bool folder = !step.name.empty() && step.name.back() == '/';
    if (policy.refuse_unsafe) {
        if (step.name.empty() || folder) return step;
        if (step.name.front() == '/' || has_dotdot_piece(step.name) || nul)
            return std::unexpected(policy.refuse_unsafe(zip_shown_name(archive, i, step.name)));
    } else if (!safe_relative_path(step.name, nul)) {
        return step;
    }
    // Plain concatenation: the name is never simplified, and an empty one names the target.
    step.out = target.native() + "/" + step.name;
    step.kind = folder ? Step::Folder : Step::File;
    if (step.kind == Step::File && !policy.executable) {
        if (auto mode = zip_unix_mode(archive, i)) step.mode = *mode & ~mask;
    }
    return step;
}

// Makes the folder a file goes into. known is the last one made: entries of one folder usually
// follow each other, and a folder once there stays there.
Result make_parent(const Step& step, const UnpackPolicy& policy, std::string& known) {
    const fs::path parent = fs::path(step.out).parent_path();
    if (parent.native() == known) return {};
    struct stat st;
    if (policy.refuse_unsafe || ::stat(parent.c_str(), &st) != 0) {
        if (auto made = create_dir_all(parent); !made) return made;
    }
    known = parent.native();
    return {};
}

// Writes the entry's content to its file and sets its mode. Once a lower entry has failed
// (failed_at below index) it stops early: its outcome no longer counts.
// shared, when set, is held around every use of a handle that other threads use too.
Result write_file(zip_file_t* entry, const Step& step, const UnpackPolicy& policy, std::vector<std::uint8_t>& buf,
                  const std::atomic<std::uint64_t>* failed_at, std::mutex* shared = nullptr) {
    // A regular file, whatever the entry claims to be: an archive never makes a link.
    Fd fd(::open(step.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return os_fail(errno);
    if (buf.empty()) buf.resize(kCopyBuffer);
    for (;;) {
        if (failed_at && failed_at->load(std::memory_order_relaxed) < step.index) return {};
        std::unique_lock lock = shared ? std::unique_lock(*shared) : std::unique_lock<std::mutex>();
        const zip_int64_t got = zip_fread(entry, buf.data(), buf.size());
        if (got < 0) return std::unexpected(zip_read_error_text(zip_file_get_error(entry)));
        if (lock) lock.unlock();
        if (got == 0) break;
        if (auto w = write_all(fd.get(), std::span(buf.data(), static_cast<size_t>(got))); !w) return w;
    }
    if (policy.executable) {
        if (policy.executable(step.name)) {
            struct stat st;
            if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
            if (::fchmod(fd.get(), 0755) != 0) return os_fail(errno);
        }
    } else if (step.mode) {
        // Only the permission bits, and never a file its owner cannot read or write again.
        (void)::fchmod(fd.get(), (*step.mode & 0777) | 0600);
    }
    if (fd.close() != 0) return os_fail(errno);
    return {};
}

Result unpack_in_order(const ZipArchive& archive, const fs::path& target, const UnpackPolicy& policy, mode_t mask) {
    std::vector<std::uint8_t> buf;
    std::string known;
    for (std::uint64_t i = 0; i < archive.size(); ++i) {
        auto entry = open_zip_entry(archive, i);
        if (!entry) return std::unexpected(std::move(entry.error()));
        auto step = decide(archive, i, target, policy, mask);
        if (!step) return std::unexpected(std::move(step.error()));
        if (step->kind == Step::OpenOnly) continue;
        if (step->kind == Step::Folder) {
            if (auto made = create_dir_all(step->out); !made) return made;
            continue;
        }
        if (policy.before_write) {
            if (auto ok = policy.before_write(step->name, step->out); !ok) return ok;
        }
        if (auto made = make_parent(*step, policy, known); !made) return made;
        if (auto written = write_file(entry->get(), *step, policy, buf, nullptr); !written) return written;
    }
    return {};
}

// A name whose every piece is an ordinary one, so that equal names are the only way for two
// of them to reach the same place.
bool plain_name(std::string_view name) {
    return !name.empty() &&
           !any_piece(name, [](std::string_view piece) { return piece.empty() || piece == "." || piece == ".."; });
}

// Whether writing the entries in any order ends as writing them in archive order does: no two
// entries reach the same path, and no file stands where another entry needs a folder. Archives
// with such entries (two of one name, a file later used as a folder) are written in order.
bool order_free(const std::vector<Step>& steps) {
    std::unordered_set<std::string_view> files, folders;
    for (const auto& s : steps) {
        if (s.kind == Step::OpenOnly) continue;
        std::string_view name = s.name;
        if (s.kind == Step::Folder) name.remove_suffix(1);
        if (!plain_name(name)) return false;
        if (s.kind == Step::Folder) {
            if (files.contains(name)) return false;
            folders.insert(name);
        } else if (folders.contains(name) || !files.insert(name).second) {
            return false;
        }
        for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
            const auto above = name.substr(0, slash);
            if (files.contains(above)) return false;
            folders.insert(above);
        }
    }
    return true;
}

// Every folder is made first, in archive order, before any file is written; then every thread
// takes the next entry in archive order and writes it. With own_handles each thread reads through
// a handle of its own; otherwise they share this one, one at a time, and only the writing overlaps
// (a handle costs a reading of the whole directory, too much for many small entries). The steps
// are the entries from 0 on: step t is entry t.
Result unpack_in_parallel(const ZipArchive& archive, std::vector<Step>& steps, FirstFailure& failure,
                          const UnpackPolicy& policy, unsigned threads, bool own_handles) {
    std::mutex shared_handle;
    std::mutex* shared = own_handles ? nullptr : &shared_handle;
    struct Reader {
        const ZipArchive* handle;
        std::optional<ZipArchive> own;
        std::vector<std::uint8_t> buf;
        const ZipArchive& archive() const { return own ? *own : *handle; }
    };
    // A handle that cannot be had leaves the work to the others.
    auto reader = [&](bool helper) -> std::optional<Reader> {
        if (!helper || !own_handles) return Reader{&archive, std::nullopt, {}};
        auto own = archive.reopen();
        if (!own) return std::nullopt;
        return Reader{nullptr, std::move(own), {}};
    };
    auto make_folders = [&] {
        std::string known;
        for (auto& step : steps) {
            if (step.index > failure.at().load()) break;
            Result made;
            if (step.kind == Step::Folder) made = create_dir_all(step.out);
            else if (step.kind == Step::File) made = make_parent(step, policy, known);
            if (!made) {
                step.folder_failed = true;
                failure.record(step.index, std::move(made.error()));
            }
        }
    };
    auto unpack_one = [&](Reader& r, std::uint64_t t) {
        const Step& step = steps[t];
        ZipEntry entry;
        // A shared handle's entry is closed under its lock too, however the work ends.
        struct Closer {
            ZipEntry& entry;
            std::mutex* shared;
            ~Closer() {
                if (!shared || !entry) return;
                std::lock_guard lock(*shared);
                entry.reset();
            }
        } closer{entry, shared};
        {
            std::unique_lock lock = shared ? std::unique_lock(*shared) : std::unique_lock<std::mutex>();
            auto opened = open_zip_entry(r.archive(), step.index);
            if (!opened) {
                if (lock) lock.unlock();
                // A failure to open an entry comes before anything else that entry did.
                failure.record(step.index, std::move(opened.error()), true);
                return;
            }
            entry = std::move(*opened);
        }
        if (step.kind == Step::File && !step.folder_failed) {
            if (auto w = write_file(entry.get(), step, policy, r.buf, &failure.at(), shared); !w)
                failure.record(step.index, std::move(w.error()));
        }
    };
    parallel_for(steps.size(), threads, failure, reader, make_folders, unpack_one);
    return failure.result();
}

}  // namespace

std::expected<void, std::string> extract_zip_from_reader(ZipArchive archive, const fs::path& target,
                                                         const UnpackPolicy& policy) {
    try {
        const unsigned threads =
            policy.threads ? policy.threads : default_threads();
        const std::uint64_t n = archive.size();
        const mode_t mask = creation_mask();
        if (policy.before_write || threads < 2 || n < kMinParallelEntries || !archive.can_reopen())
            return unpack_in_order(archive, target, policy, mask);
        // Everything the directory decides, before anything is written: the first entry that
        // cannot open or is refused ends the plan, and is the answer unless an entry before it fails.
        std::vector<Step> steps;
        steps.reserve(static_cast<size_t>(n));
        FirstFailure failure;
        std::uint64_t bytes = 0;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::uint64_t size = 0;
            auto openable = check_zip_entry_openable(archive, i, &size);
            bytes += size;
            auto step = openable ? decide(archive, i, target, policy, mask) : std::unexpected(std::move(openable.error()));
            if (!step) {
                failure.record(i, std::move(step.error()));
                break;
            }
            steps.push_back(std::move(*step));
        }
        if (!order_free(steps)) return unpack_in_order(archive, target, policy, mask);
        return unpack_in_parallel(archive, steps, failure, policy, threads, bytes / n >= kOwnHandleEntryBytes);
    } catch (const std::bad_alloc&) {
        return std::unexpected(os_error_text(ENOMEM));
    }
}

}  // namespace ferncove
