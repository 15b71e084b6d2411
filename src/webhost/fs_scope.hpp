#pragma once
// The file system facility's run-time scope: the paths the user picked in a dialog or dropped on
// the window. Nothing else is reachable (the compiled scope is empty).
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace ferncove::webhost {

class FsScope {
public:
    // A file: that path alone. A folder: the folder and everything below it.
    void allow(const std::filesystem::path& p, bool recursive);
    // Absolute paths only; both the path as written (normalised) and the path with its links
    // resolved must lie in the scope, so a link inside a picked folder cannot lead outside it.
    bool allows(const std::filesystem::path& p) const;
    std::size_t size() const;

private:
    struct Entry {
        std::filesystem::path lexical, resolved;
        bool recursive;
    };
    static bool covers(const std::filesystem::path& base, bool recursive, const std::filesystem::path& p);
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

std::string forbidden_path_text(const std::filesystem::path& p);

}  // namespace ferncove::webhost
