/*
 * Records granted paths and decides whether a given path lies within them. Each grant is stored
 * both as written and with links resolved, and a query is put into the same two forms before it is
 * compared, component by component. One mutex guards the list, so grants and queries may come from
 * different threads.
 */
#include "fs_scope.hpp"

namespace ferncove::webhost {
namespace fs = std::filesystem;

namespace {
// Grants and queries must have the same shape for the comparison: "/a/b/" and "/a/./b" both become
// "/a/b". The root keeps its slash.
fs::path clean(const fs::path& p) {
    auto n = p.lexically_normal();
    if (n.has_filename() || n == n.root_path()) return n;
    return n.parent_path();  // drop a trailing separator
}
// weakly_canonical accepts a path whose last parts do not exist yet, so a file about to be created
// can be checked.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    auto r = fs::weakly_canonical(p, ec);
    return ec ? clean(p) : clean(r);
}
}  // namespace

std::string forbidden_path_text(const fs::path& p) { return "forbidden path: " + p.string(); }

// A relative path is dropped silently and adds no entry.
void FsScope::allow(const fs::path& p, bool recursive) {
    if (!p.is_absolute()) return;
    std::lock_guard lock(mutex_);
    entries_.push_back({clean(p), resolved(p), recursive});
}

std::size_t FsScope::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool FsScope::covers(const fs::path& base, bool recursive, const fs::path& p) {
    if (p == base) return true;
    if (!recursive) return false;
    // Whole components are compared, not characters: "/a/b" covers "/a/b/c" but not "/a/bc".
    auto b = base.begin(), pe = p.begin();
    for (; b != base.end(); ++b, ++pe)
        if (pe == p.end() || *b != *pe) return false;
    return pe != p.end();
}

bool FsScope::allows(const fs::path& p) const {
    if (!p.is_absolute()) return false;
    auto lex = clean(p);
    for (const auto& part : lex)
        if (part == "..") return false;
    auto res = resolved(p);
    std::lock_guard lock(mutex_);
    bool lex_ok = false, res_ok = false;
    for (const auto& e : entries_) {
        // The written form may match either form of a grant, so a path already given in resolved
        // form passes too. The resolved form must match a resolved grant.
        lex_ok = lex_ok || covers(e.lexical, e.recursive, lex) || covers(e.resolved, e.recursive, lex);
        res_ok = res_ok || covers(e.resolved, e.recursive, res);
    }
    return lex_ok && res_ok;
}

}  // namespace ferncove::webhost
