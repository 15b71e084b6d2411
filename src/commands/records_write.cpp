// Writers of the records: compact JSON for answers and events, two-space indented JSON for files.
#include <charconv>
#include <cmath>
#include <limits>

#include "records.hpp"

namespace ferncove {


namespace {

// One writer for both forms: indent < 0 writes compactly.
class Writer {
public:
    explicit Writer(int indent) : indent_(indent) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // Sets after_key_ so that the value's own element() call writes no comma or line break; each
    // key must therefore be followed by exactly one value.
    void key(std::string_view k) {
        element();
        append_json_quoted(out_, k);
        out_.append(indent_ < 0 ? ":" : ": ");
        after_key_ = true;
    }
    void string(std::string_view s) {
        element();
        append_json_quoted(out_, s);
    }
    void optional_string(const std::optional<std::string>& s) {
        if (s) string(*s);
        else raw("null");
    }
    // Appends the text without quotes or escaping, so it must already be valid JSON, such as null,
    // true or a number.
    void raw(std::string_view literal) {
        element();
        out_.append(literal);
    }

    std::string take() { return std::move(out_); }

private:
    // Called before every value or key: the separator and, indented, the line break.
    void element() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        // The outermost value has nothing before it, so it gets neither a comma nor a line break.
        if (depth_ == 0) return;
        if (!first_) out_.push_back(',');
        first_ = false;
        newline(depth_);
    }
    void open(char c) {
        element();
        out_.push_back(c);
        ++depth_;
        // The first child must not get a comma; close() also reads this flag to tell whether
        // anything was written inside.
        first_ = true;
    }
    void close(char c) {
        // Depth drops first so that the closing bracket lines up with the line that opened it:
        // with indent 2, members at depth 1 get two spaces and the final brace none.
        --depth_;
        if (!first_) newline(depth_);  // an empty array or object stays "[]" / "{}"
        // The closed container is itself an element of its parent, so the next sibling needs a
        // comma, even after an empty one.
        first_ = false;
        out_.push_back(c);
    }
    void newline(int depth) {
        if (indent_ < 0) return;
        out_.push_back('\n');
        out_.append(static_cast<size_t>(depth * indent_), ' ');
    }

    int indent_;
    int depth_ = 0;
    bool first_ = true;
    bool after_key_ = false;
    std::string out_;
};

void write(Writer& w, const ModRef& m) {
    w.begin_object();
    // The comma operator runs the key call before the value call; the order of these calls is the
    // order of members in the output.
    w.key("name"), w.string(m.name);
    w.key("version"), w.string(m.version);
    w.key("hash"), w.string(m.hash);
    w.key("file_name"), w.string(m.file_name);
    w.end_object();
}

void write(Writer& w, const Profile& p) {
    w.begin_object();
    w.key("id"), w.string(p.id);
    w.key("name"), w.string(p.name);
    w.key("mods");
    w.begin_array();
    for (const auto& m : p.mods) write(w, m);
    w.end_array();
    w.end_object();
}

void write(Writer& w, const AppState& s) {
    w.begin_object();
    w.key("active_profile_id"), w.optional_string(s.active_profile_id);
    w.key("profiles");
    w.begin_array();
    for (const auto& p : s.profiles) write(w, p);
    w.end_array();
    w.key("backend_url"), w.string(s.backend_url);
    w.end_object();
}

void write(Writer& w, const SmapiInfo& i) {
    w.begin_object();
    w.key("installed"), w.raw(i.installed ? "true" : "false");
    w.key("version"), w.optional_string(i.version);
    w.key("path"), w.optional_string(i.path);
    w.end_object();
}

void write(Writer& w, const DownloadProgress& d) {
    w.begin_object();
    w.key("hash"), w.string(d.hash);
    w.key("pct"), w.raw(std::to_string(d.pct));
    w.end_object();
}

// The record's type picks the write overload, and a fresh Writer for each call means no separator
// state carries over.
template <class T>
std::string written(const T& record, int indent) {
    Writer w(indent);
    write(w, record);
    return w.take();
}

}  // namespace

std::string to_compact_json(const ModRef& r) { return written(r, -1); }
std::string to_compact_json(const Profile& r) { return written(r, -1); }
std::string to_compact_json(const AppState& r) { return written(r, -1); }
std::string to_compact_json(const SmapiInfo& r) { return written(r, -1); }
std::string to_compact_json(const DownloadProgress& r) { return written(r, -1); }
std::string to_indented_json(const Profile& r) { return written(r, 2); }
std::string to_indented_json(const AppState& r) { return written(r, 2); }

// Percentage rounded down: 1 of 3 gives 33. It can pass 100, as 3 of 2 gives 150, and an announced
// size of 0 gives 0 instead of dividing by zero.
std::uint32_t progress_pct(std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) return 0;
    const double pct = static_cast<double>(received) / static_cast<double>(announced) * 100.0;
    if (!(pct > 0)) return 0;
    // Converting a double that does not fit the integer type is undefined behaviour, so huge
    // ratios stop at the largest 32-bit value.
    if (pct >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(pct);
}


}  // namespace ferncove
