// Readers of the records: from a parsed JSON value (command arguments) and from JSON text (the state
// file, profile configurations). Both accept a record as an object or as an array of its fields. The
// text reader is our own because its error texts and positions reach the user.
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <type_traits>
#include <variant>

#include "records.hpp"

namespace ferncove {
namespace {


std::string invalid_type(std::string_view found, std::string_view expected) {
    return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view f) { return "missing field `" + std::string(f) + "`"; }
std::string duplicate_field(std::string_view f) { return "duplicate field `" + std::string(f) + "`"; }
// `n` is the count that was found and `expected` a phrase for what was wanted: an array of two
// strings read as a ModRef gives "invalid length 2, expected struct ModRef with 4 elements".
std::string invalid_length(size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

// ---------------------------------------------------------------------------------------------
// From a parsed value. Object members are visited in ascending byte order of their keys (the
// order of nlohmann::json's map); members that are not fields are not looked at.

using json = nlohmann::json;
// The error is a bare message without a position, because a parsed value no longer knows where in
// the text it stood.
template <class T>
using Result = std::expected<T, std::string>;

Result<std::string> string_from_value(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    return std::unexpected(invalid_type(describe_value(v), "a string"));
}

// Null becomes an empty optional. Anything else must be a string, and the message for a wrong type
// asks for "a string" without mentioning null.
Result<std::optional<std::string>> optional_string_from_value(const json& v) {
    if (v.is_null()) return std::optional<std::string>();
    auto s = string_from_value(v);
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::move(*s));
}

// The first element that fails ends the read, and its message is passed on without the element's
// index. An empty array gives an empty vector.
template <class T>
Result<std::vector<T>> seq_from_value(const json& v, Result<T> (*elem)(const json&)) {
    if (!v.is_array()) return std::unexpected(invalid_type(describe_value(v), "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        auto r = elem(e);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

// A field of a record: its name and how to read it into the record.
template <class R>
struct ValueField {
    std::string_view name;
    // A std::function rather than a plain pointer, since the readers made by `into` capture the
    // member and its reader.
    std::function<std::expected<void, std::string>(R&, const json&)> read;
    // Lets an object leave the field out, in which case the record keeps its default. It has no
    // effect on the array form, where a position cannot be skipped.
    bool optional = false;
};

// Reads a record by its field table. The table's order matters twice: it is the order of the
// elements in the array form, and the order in which missing fields are looked for in the object
// form. Reordering a table therefore changes which arrays are accepted.
template <class R, size_t N>
Result<R> struct_from_value(const json& v, std::string_view name, const std::array<ValueField<R>, N>& fields) {
    R rec{};
    if (v.is_array()) {
        for (size_t i = 0; i < N; ++i) {
            // The length is checked only on reaching the gap, so a bad element that comes earlier
            // is reported before the array's shortness.
            if (i >= v.size())
                return std::unexpected(invalid_length(i, "struct " + std::string(name) + " with " +
                                                            std::to_string(N) + " elements"));
            if (auto r = fields[i].read(rec, v[i]); !r) return std::unexpected(r.error());
        }
        // Reached only once the first N elements have been read without error. A ModRef given five
        // elements fails here with "invalid length 5, expected fewer elements in array".
        if (v.size() > N) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
        return rec;
    }
    if (v.is_object()) {
        std::array<bool, N> seen{};
        // Sorted keys decide which of several errors is told: with both "version" and "name" of
        // the wrong type, "name" is reported, whatever order the sender wrote them in. The text
        // reader reports the one that stands first in the document.
        for (const auto& [key, value] : v.items()) {
            for (size_t i = 0; i < N; ++i) {
                if (key != fields[i].name) continue;
                if (auto r = fields[i].read(rec, value); !r) return std::unexpected(r.error());
                seen[i] = true;
            }
        }
        // Runs after the members that are present have been read, so a wrong type is reported
        // ahead of a missing field. Fields marked optional are let through.
        for (size_t i = 0; i < N; ++i)
            if (!seen[i] && !fields[i].optional) return std::unexpected(missing_field(fields[i].name));
        return rec;
    }
    return std::unexpected(invalid_type(describe_value(v), "struct " + std::string(name)));
}

// Joins a member pointer and a value reader into a table entry. The member is assigned only when
// the reader succeeds.
template <class R, class T>
std::function<std::expected<void, std::string>(R&, const json&)> into(T R::*member, Result<T> (*reader)(const json&)) {
    return [member, reader](R& rec, const json& v) -> std::expected<void, std::string> {
        auto r = reader(v);
        if (!r) return std::unexpected(r.error());
        rec.*member = std::move(*r);
        return {};
    };
}

Result<ModRef> mod_ref_value(const json& v) {
    // Built once, on the first call, and shared by later calls; it is const and holds no state of
    // a read. The order name, version, hash, file_name is also the order of the array form.
    static const std::array<ValueField<ModRef>, 4> fields{{
        {"name", into(&ModRef::name, string_from_value)},
        {"version", into(&ModRef::version, string_from_value)},
        {"hash", into(&ModRef::hash, string_from_value)},
        {"file_name", into(&ModRef::file_name, string_from_value)},
    }};
    return struct_from_value(v, "ModRef", fields);
}

// Wraps the sequence reader into the plain function shape that `into` takes, so that a list can be
// a field like any other; `profiles_value` does the same one level up.
Result<std::vector<ModRef>> mods_value(const json& v) { return seq_from_value(v, mod_ref_value); }

Result<Profile> profile_value(const json& v) {
    static const std::array<ValueField<Profile>, 3> fields{{
        {"id", into(&Profile::id, string_from_value)},
        {"name", into(&Profile::name, string_from_value)},
        {"mods", into(&Profile::mods, mods_value)},
    }};
    return struct_from_value(v, "Profile", fields);
}

Result<std::vector<Profile>> profiles_value(const json& v) { return seq_from_value(v, profile_value); }

Result<AppState> app_state_value(const json& v) {
    // Only active_profile_id may be left out of an object, and a missing one and a null one both
    // end as an empty optional. In the array form it must still stand first, as null if there is
    // none.
    static const std::array<ValueField<AppState>, 3> fields{{
        {"active_profile_id", into(&AppState::active_profile_id, optional_string_from_value), true},
        {"profiles", into(&AppState::profiles, profiles_value)},
        {"backend_url", into(&AppState::backend_url, string_from_value)},
    }};
    return struct_from_value(v, "AppState", fields);
}

}  // namespace


std::expected<AppState, std::string> app_state_from_value(const json& v) { return app_state_value(v); }
std::expected<Profile, std::string> profile_from_value(const json& v) { return profile_value(v); }
std::expected<ModRef, std::string> mod_ref_from_value(const json& v) { return mod_ref_value(v); }

// ---------------------------------------------------------------------------------------------
// From JSON text. The reader works straight on the text, one token at a time, and reports the
// first problem with the line and column where it stopped.

namespace {

// An error on its way out of the text reader. While `positioned` is false the text has no " at
// line L column C" yet, and `fix` appends it once the enclosing bracket has been dealt with; the
// flag keeps a position from being appended twice.
struct TextError {
    std::string text;
    bool positioned = false;
};
template <class T>
using TResult = std::expected<T, TextError>;
// Returns the error of `expr` from the enclosing function, whatever that function's own value type
// is. The value of a successful `expr` is dropped, so it suits only steps run for their effect. It
// is undefined again after the reader.
#define TRY(expr)                                                   \
    do {                                                            \
        if (auto _r = (expr); !_r) return std::unexpected(std::move(_r.error())); \
    } while (0)

using Number = std::variant<std::uint64_t, std::int64_t, double>;

// Whole numbers print their digits as an integer. A whole number too large for 64 bits has already
// become a double in `parse_integer` and is described as floating point.
std::string describe_number(const Number& n) {
    if (auto u = std::get_if<std::uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
    if (auto i = std::get_if<std::int64_t>(&n)) return "integer `" + std::to_string(*i) + "`";
    return "floating point `" + describe_float(std::get<double>(n)) + "`";
}

// A single pass over one text: `i_` only moves forward, so a reader object serves one document. It
// holds a view, so the text must outlive it, while the records it returns own their strings. Value
// readers skip whitespace before the value and, on success, leave `i_` just past it. The choice
// between `error` and `peek_error` depends on whether the offending byte has been consumed.
class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    // read: a member of this reader, or anything called with it.
    template <class Read>
    auto read_document(Read read) -> std::expected<typename std::invoke_result_t<Read, TextReader&>::value_type, std::string> {
        // std::invoke lets `read` be either a pointer to a member function without arguments, such
        // as `&TextReader::profile`, or a lambda that takes the reader.
        auto r = std::invoke(read, *this);
        if (r) {
            // Whitespace may follow the value, but nothing else may: `{...} x` fails even though
            // the record itself was read in full.
            if (auto end = parse_whitespace(); end) r = std::unexpected(peek_error("trailing characters"));
        }
        if (!r) return std::unexpected(r.error().text);
        return std::move(*r);
    }

    TResult<AppState> app_state();
    TResult<Profile> profile();
    TResult<ModRef> mod_ref();

    // A document that is one object: the member names of the object that its last member named
    // `member` holds. Every other value is still read whole, and nests by the same limit.
    TResult<std::vector<std::string>> names_under(std::string_view member) {
        // An empty text fails here too, because an empty optional differs from '{'.
        if (parse_whitespace() != '{') return std::unexpected(peek_error("expected an object"));
        std::optional<std::vector<std::string>> found;
        TRY(each_member([&](const std::string& key) -> TResult<void> {
            // Whitespace is skipped before the comparison because `member_names` must start
            // exactly at the brace.
            if (key == member && parse_whitespace() == '{') {
                auto names = member_names();
                if (!names) return std::unexpected(names.error());
                // A later member of the same name replaces the names found before: for member "a",
                // `{"a":{"x":1},"a":{"y":2}}` gives only "y".
                found = std::move(*names);
                return {};
            }
            // A later member that is not an object also overrides an earlier one, so
            // `{"a":{"x":1},"a":3}` ends in "no such object" rather than in "x".
            if (key == member) found.reset();
            return ignore_value();
        }));
        if (!found) return std::unexpected(error("no such object"));
        return std::move(*found);
    }

private:
    // Positions: the line is 1 + line feeds before the point; the column counts bytes from the
    // start of that line up to the point.
    std::string position_of(size_t index) const {
        // The check for 0 is needed because `index - 1` would wrap round and make rfind search the
        // whole text. Searching from `index - 1` also means that a point just after a line feed
        // belongs to the new line, at column 0.
        const size_t nl = index == 0 ? std::string_view::npos : s_.rfind('\n', index - 1);
        const size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        size_t line = 1;
        for (size_t k = 0; k < start; ++k) line += s_[k] == '\n';
        return " at line " + std::to_string(line) + " column " + std::to_string(index - start);
    }
    // For a byte already consumed: `i_` is one past it, so the column is that byte's place counted
    // from 1.
    TextError error(std::string_view msg) const { return {std::string(msg) + position_of(i_), true}; }
    TextError peek_error(std::string_view msg) const {
        return {std::string(msg) + position_of(std::min(s_.size(), i_ + 1)), true};
    }
    // Appends the current position to an error that has none and leaves other errors as they are,
    // so the innermost position survives while an error passes out through the enclosing records.
    TextError fix(TextError e) const {
        if (!e.positioned) e = {e.text + position_of(i_), true};
        return e;
    }
    // For errors about a record as a whole, such as a missing or duplicate field. Their position
    // is settled later by `fix`, after the record's end has been tried.
    static TextError plain(std::string msg) { return {std::move(msg), false}; }

    std::optional<char> peek() const { return i_ < s_.size() ? std::optional<char>(s_[i_]) : std::nullopt; }
    // The end of the text looks like a NUL byte here. That suits tests for digits, signs, points
    // and exponent letters, which neither can match; where the end needs its own message, the
    // callers use `peek` or `next`.
    char peek_or_null() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    void eat() { ++i_; }
    std::optional<char> next() {
        if (i_ >= s_.size()) return std::nullopt;
        return s_[i_++];
    }
    char next_or_null() { return i_ < s_.size() ? s_[i_++] : '\0'; }
    std::optional<char> parse_whitespace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return std::nullopt;
    }

    // Nesting: the outermost record is level 1; opening a 128th level is refused.
    TResult<void> enter() {
        // The depth counter starts at 128 and is lowered first, so 127 nested levels pass and the
        // next one brings it to 0. The limit bounds the recursion of `ignore_value`, which could
        // otherwise use up the stack on a long run of "[". A full state needs only five levels
        // itself: state, profiles, profile, mods, mod.
        if (--depth_ == 0) return std::unexpected(peek_error("recursion limit exceeded"));
        return {};
    }
    void leave() { ++depth_; }

    // Called after the first letter has been eaten, with the letters still due. What follows the
    // word is not looked at: in `nullx` the word passes and the x is refused by whichever step
    // comes next.
    TResult<void> parse_ident(std::string_view rest) {
        for (char expected : rest) {
            auto c = next();
            if (!c) return std::unexpected(error("EOF while parsing a value"));
            if (*c != expected) return std::unexpected(error("expected ident"));
        }
        return {};
    }

    // --- strings ---
    TResult<unsigned> decode_hex_escape() {
        if (i_ + 4 > s_.size()) {
            // Moves to the end, so that the error is placed where the text stops and not at the
            // start of the escape.
            i_ = s_.size();
            return std::unexpected(error("EOF while parsing a string"));
        }
        unsigned n = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            int v = -1;
            if (c >= '0' && c <= '9') v = c - '0';
            else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
            if (v < 0) return std::unexpected(error("invalid escape"));
            // Four digits at four bits each, so the result is at most 0xFFFF. "00e9" gives 0xE9.
            n = (n << 4) + static_cast<unsigned>(v);
        }
        return n;
    }
    // Takes one code point and appends one to four bytes, by the usual UTF-8 ranges. 0xE9 becomes
    // C3 A9 and 0x20AC becomes E2 82 AC. Surrogates do not arrive here, since `parse_escape`
    // either joins them into a pair or refuses them.
    static void push_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    }
    TResult<void> parse_escape(std::string& out) {
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a string"));
        switch (*c) {
            case '"': out.push_back('"'); return {};
            case '\\': out.push_back('\\'); return {};
            case '/': out.push_back('/'); return {};
            case 'b': out.push_back('\b'); return {};
            case 'f': out.push_back('\f'); return {};
            case 'n': out.push_back('\n'); return {};
            case 'r': out.push_back('\r'); return {};
            case 't': out.push_back('\t'); return {};
            case 'u': break;
            default: return std::unexpected(error("invalid escape"));
        }
        auto n = decode_hex_escape();
        if (!n) return std::unexpected(n.error());
        if (*n >= 0xDC00 && *n <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        // Outside the surrogate range, the four digits are the code point itself.
        if (*n < 0xD800 || *n > 0xDBFF) {
            push_utf8(out, *n);
            return {};
        }
        // A leading surrogate must be followed by an escaped trailing one.
        auto b = next();
        if (!b) return std::unexpected(error("EOF while parsing a string"));
        if (*b != '\\') return std::unexpected(error("unexpected end of hex escape"));
        auto u = next();
        if (!u) return std::unexpected(error("EOF while parsing a string"));
        if (*u != 'u') return std::unexpected(error("unexpected end of hex escape"));
        auto n2 = decode_hex_escape();
        if (!n2) return std::unexpected(n2.error());
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        push_utf8(out, (((*n - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
        return {};
    }
    // After the opening quote.
    TResult<std::string> parse_str() {
        std::string out;
        // Start of the run not yet copied. Text without escapes is appended in one piece, and the
        // run begins afresh after each escape.
        size_t start = i_;
        for (;;) {
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be
            // negative there, compare below 0x20 and be refused as control characters.
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            if (i_ == s_.size()) return std::unexpected(error("EOF while parsing a string"));
            const char c = s_[i_];
            if (c == '"') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                return out;
            }
            if (c == '\\') {
                out.append(s_.substr(start, i_ - start));
                ++i_;
                TRY(parse_escape(out));
                start = i_;
                continue;
            }
            // Steps over the control character first, so that the column counts it.
            ++i_;
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
    }
    TResult<void> ignore_str() {
        for (;;) {
            while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' && static_cast<unsigned char>(s_[i_]) >= 0x20)
                ++i_;
            if (i_ == s_.size()) return std::unexpected(error("EOF while parsing a string"));
            const char c = s_[i_];
            if (c == '"') {
                ++i_;
                return {};
            }
            if (c != '\\') return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
            ++i_;
            auto e = next();
            if (!e) return std::unexpected(error("EOF while parsing a string"));
            switch (*e) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                case 'u':
                    if (auto h = decode_hex_escape(); !h) return std::unexpected(h.error());
                    break;
                default: return std::unexpected(error("invalid escape"));
            }
        }
    }

    // --- numbers ---
    static bool overflows(std::uint64_t sig, unsigned digit) {
        constexpr std::uint64_t kMax = UINT64_MAX;
        return sig >= kMax / 10 && (sig > kMax / 10 || digit > kMax % 10);
    }
    // The value of the number text that ends at the current point; out of range when infinite.
    TResult<double> float_value(size_t begin) {
        // A copy, because strtod needs a terminated string and the view may run on into the rest
        // of the document.
        const std::string text(s_.substr(begin, i_ - begin));
        const double v = std::strtod(text.c_str(), nullptr);
        // 1e400 becomes infinite and is refused. A number too small to represent is not an error
        // here.
        if (std::isinf(v)) return std::unexpected(error("number out of range"));
        return v;
    }
    // `begin` is the start of the whole number, sign included, because the value is converted from
    // the full text once its end is known.
    TResult<double> parse_exponent(size_t begin) {
        eat();  // e or E
        if (peek_or_null() == '+' || peek_or_null() == '-') eat();
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        if (*c < '0' || *c > '9') return std::unexpected(error("invalid number"));
        while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        return float_value(begin);
    }
    TResult<double> parse_decimal(size_t begin) {
        eat();  // the decimal point
        bool digits = false;
        while (peek_or_null() >= '0' && peek_or_null() <= '9') {
            eat();
            digits = true;
        }
        // At least one digit must follow the point: "1.x" is an invalid number, while a text that
        // ends after "1." is reported as ended too soon.
        if (!digits) {
            if (peek()) return std::unexpected(peek_error("invalid number"));
            return std::unexpected(peek_error("EOF while parsing a value"));
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') return parse_exponent(begin);
        return float_value(begin);
    }
    // At the first digit, after an optional minus sign that begins at `begin`.
    TResult<Number> parse_integer(bool positive, size_t begin) {
        auto c = next();
        if (!c) return std::unexpected(error("EOF while parsing a value"));
        std::uint64_t sig = 0;
        bool too_long = false;  // beyond 64 bits: read as a floating point number
        if (*c == '0') {
            // No leading zeros: "01" fails at the 1, while "0", "0.5" and "0e1" go on.
            if (peek_or_null() >= '0' && peek_or_null() <= '9') return std::unexpected(peek_error("invalid number"));
        } else if (*c >= '1' && *c <= '9') {
            sig = static_cast<std::uint64_t>(*c - '0');
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                const auto digit = static_cast<unsigned>(peek_or_null() - '0');
                eat();
                // Once set, `too_long` stays set and `sig` stops growing. The remaining digits are
                // still consumed, as `float_value` later converts them from the text.
                if (too_long || overflows(sig, digit)) too_long = true;
                else sig = sig * 10 + digit;
            }
        } else {
            return std::unexpected(error("invalid number"));
        }
        const char p = peek_or_null();
        if (p == '.') {
            auto d = parse_decimal(begin);
            if (!d) return std::unexpected(d.error());
            return Number(*d);
        }
        if (p == 'e' || p == 'E') {
            auto d = parse_exponent(begin);
            if (!d) return std::unexpected(d.error());
            return Number(*d);
        }
        if (too_long) {
            auto d = float_value(begin);
            if (!d) return std::unexpected(d.error());
            return Number(*d);
        }
        if (positive) return Number(sig);
        // "-0" is the whole number 0, as command arguments read it.
        if (sig == 0) return Number(std::int64_t{0});
        // Negates in unsigned arithmetic, which is defined for every value. With sig at
        // 9223372036854775808 the cast gives the smallest int64, which is kept; one more gives
        // 9223372036854775807, and that wrong sign shows the number does not fit, so it becomes a
        // double. Zero has to be dealt with before this, or it would take the double branch.
        const auto neg = static_cast<std::int64_t>(0 - sig);
        if (neg >= 0) return Number(-static_cast<double>(sig));  // below the 64-bit range
        return Number(neg);
    }
    // Checks a number's form and computes no value, so 1e400 passes in an ignored member although
    // `float_value` would refuse it. The end of the text reads as NUL here and gives "invalid
    // number" where a digit is due.
    TResult<void> ignore_integer() {
        const char c = next_or_null();
        if (c == '0') {
            if (peek_or_null() >= '0' && peek_or_null() <= '9') return std::unexpected(peek_error("invalid number"));
        } else if (c >= '1' && c <= '9') {
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        } else {
            return std::unexpected(error("invalid number"));
        }
        if (peek_or_null() == '.') {
            eat();
            bool digits = false;
            while (peek_or_null() >= '0' && peek_or_null() <= '9') {
                eat();
                digits = true;
            }
            if (!digits) return std::unexpected(peek_error("invalid number"));
        }
        if (peek_or_null() == 'e' || peek_or_null() == 'E') {
            eat();
            if (peek_or_null() == '+' || peek_or_null() == '-') eat();
            const char d = next_or_null();
            if (d < '0' || d > '9') return std::unexpected(error("invalid number"));
            while (peek_or_null() >= '0' && peek_or_null() <= '9') eat();
        }
        return {};
    }

    // --- values that are passed over: well-formed JSON, parsed and dropped ---
    TResult<void> ignore_value() {
        auto p = parse_whitespace();
        // Only the end of the text gets this message; a byte that cannot begin a value falls to
        // the default case below.
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        switch (*p) {
            case 'n': eat(); return parse_ident("ull");
            case 't': eat(); return parse_ident("rue");
            case 'f': eat(); return parse_ident("alse");
            case '-': eat(); return ignore_integer();
            case '"': eat(); return ignore_str();
            case '[': {
                // Taken before the recursion below and given back by `leave` at the closing
                // bracket. An error skips the `leave`, which does no harm because no further value
                // is read after an error.
                TRY(enter());
                eat();
                auto q = parse_whitespace();
                if (q == ']') {
                    eat();
                    leave();
                    return {};
                }
                if (!q) return std::unexpected(peek_error("EOF while parsing a list"));
                for (;;) {
                    // After a comma a value must follow, so `[1,]` fails inside this call with
                    // "expected value", where the typed sequence reader says "trailing comma".
                    TRY(ignore_value());
                    auto r = parse_whitespace();
                    if (!r) return std::unexpected(peek_error("EOF while parsing a list"));
                    if (*r == ']') {
                        eat();
                        leave();
                        return {};
                    }
                    if (*r != ',') return std::unexpected(peek_error("expected `,` or `]`"));
                    eat();
                }
            }
            case '{': {
                TRY(enter());
                eat();
                auto q = parse_whitespace();
                if (q == '}') {
                    eat();
                    leave();
                    return {};
                }
                if (!q) return std::unexpected(peek_error("EOF while parsing an object"));
                for (;;) {
                    auto k = parse_whitespace();
                    if (!k) return std::unexpected(peek_error("EOF while parsing an object"));
                    // Also the answer to a comma before the closing brace: in `{"a":1,}` the loop
                    // comes back here and finds the brace. Names are only checked for form, so
                    // repeated ones are accepted.
                    if (*k != '"') return std::unexpected(peek_error("key must be a string"));
                    eat();
                    TRY(ignore_str());
                    auto colon = parse_whitespace();
                    if (!colon) return std::unexpected(peek_error("EOF while parsing an object"));
                    if (*colon != ':') return std::unexpected(peek_error("expected `:`"));
                    eat();
                    TRY(ignore_value());
                    auto r = parse_whitespace();
                    if (!r) return std::unexpected(peek_error("EOF while parsing an object"));
                    if (*r == '}') {
                        eat();
                        leave();
                        return {};
                    }
                    if (*r != ',') return std::unexpected(peek_error("expected `,` or `}`"));
                    eat();
                }
            }
            default:
                if (*p >= '0' && *p <= '9') return ignore_integer();
                return std::unexpected(peek_error("expected value"));
        }
    }

    // At "{": each member's key, for read_value to read its value.
    template <class ReadValue>
    TResult<void> each_member(ReadValue read_value) {
        TRY(enter());
        eat();
        bool first = true;
        for (;;) {
            auto key = next_key(first);
            if (!key) return std::unexpected(key.error());
            // An empty optional means that `next_key` has seen the closing brace without consuming
            // it; `end_map` below eats it.
            if (!*key) break;
            TRY(object_colon());
            // `read_value` is called just after the colon, with whitespace still ahead, and must
            // consume exactly one value, or the next key will not be found.
            TRY(read_value(**key));
        }
        leave();
        return end_map();
    }

    // At "{": the names of its members, whose values are read and dropped.
    TResult<std::vector<std::string>> member_names() {
        std::vector<std::string> names;
        TRY(each_member([&](const std::string& key) -> TResult<void> {
            // Names are kept as they come, in document order and with repeats.
            names.push_back(key);
            return ignore_value();
        }));
        return names;
    }

    // The value found where another type was wanted, read whole, then described.
    TextError invalid_type_here(std::string_view expected) {
        const char p = peek_or_null();
        std::string found;
        switch (p) {
            case 'n':
                eat();
                if (auto r = parse_ident("ull"); !r) return r.error();
                found = "null";
                break;
            case 't':
                eat();
                if (auto r = parse_ident("rue"); !r) return r.error();
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (auto r = parse_ident("alse"); !r) return r.error();
                found = "boolean `false`";
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                const size_t begin = i_;
                if (p == '-') eat();
                // `begin` includes the minus sign, which has been eaten, so that a conversion to
                // double sees the sign as well.
                auto n = parse_integer(p != '-', begin);
                if (!n) return n.error();
                found = describe_number(*n);
                break;
            }
            case '"': {
                eat();
                auto s = parse_str();
                if (!s) return s.error();
                found = "string " + debug_quote(*s);
                break;
            }
            // Arrays and objects are named by kind only and left unread, so the reported position
            // is just before the bracket.
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: return peek_error("expected value");
        }
        return fix(plain(invalid_type(found, expected)));
    }

    TResult<std::string> string_value() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '"') return std::unexpected(invalid_type_here("a string"));
        eat();
        return parse_str();
    }
    TResult<std::optional<std::string>> optional_string_value() {
        // An n can only begin null here, so `nope` fails as a misspelt word. Anything else goes
        // through `string_value`, whose message for a wrong type asks for a string.
        if (parse_whitespace() == 'n') {
            eat();
            TRY(parse_ident("ull"));
            return std::optional<std::string>();
        }
        auto s = string_value();
        if (!s) return std::unexpected(s.error());
        return std::optional<std::string>(std::move(*s));
    }

    // After "[" or "{": the closing bracket, or what stands in its place.
    TResult<void> end_seq() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        if (*p == ']') {
            eat();
            return {};
        }
        // Reached on a comma when an array record holds more elements than it has fields, since
        // the field loop stops after the last one. A fifth element in a ModRef is reported as
        // "trailing characters", and a comma directly before the bracket as "trailing comma".
        if (*p == ',') {
            eat();
            if (parse_whitespace() == ']') return std::unexpected(peek_error("trailing comma"));
        }
        return std::unexpected(peek_error("trailing characters"));
    }
    TResult<void> end_map() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p == '}') {
            eat();
            return {};
        }
        if (*p == ',') return std::unexpected(peek_error("trailing comma"));
        return std::unexpected(peek_error("trailing characters"));
    }

    // Is there another element? Consumes the separating comma.
    TResult<bool> has_next_element(bool& first) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a list"));
        // The bracket is left in place for `end_seq`, so that closing is handled in one spot.
        if (*p == ']') return false;
        // No comma is due before the first element. `first` belongs to the caller and must start
        // as true for each array.
        if (first) {
            first = false;
            return true;
        }
        if (*p != ',') return std::unexpected(peek_error("expected `,` or `]`"));
        eat();
        auto q = parse_whitespace();
        if (q == ']') return std::unexpected(peek_error("trailing comma"));
        if (!q) return std::unexpected(peek_error("EOF while parsing a value"));
        return true;
    }
    // The next key of an object, or nothing at its end. Consumes the separating comma.
    TResult<std::optional<std::string>> next_key(bool& first) {
        auto p = parse_whitespace();
        // Left unconsumed for `end_map`, as `has_next_element` leaves its bracket.
        if (p == '}') return std::optional<std::string>();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        // A comma is accepted only between members. In `{,"a":1}` the first call takes the other
        // branch, and the comma is then refused as something that is not a string key.
        if (*p == ',' && !first) {
            eat();
            p = parse_whitespace();
        } else if (first) {
            first = false;
        } else {
            return std::unexpected(peek_error("expected `,` or `}`"));
        }
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p == '}') return std::unexpected(peek_error("trailing comma"));
        if (*p != '"') return std::unexpected(peek_error("key must be a string"));
        eat();
        auto k = parse_str();
        if (!k) return std::unexpected(k.error());
        return std::optional<std::string>(std::move(*k));
    }
    TResult<void> object_colon() {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing an object"));
        if (*p != ':') return std::unexpected(peek_error("expected `:`"));
        eat();
        return {};
    }

    template <class T>
    TResult<std::vector<T>> seq_value(TResult<T> (TextReader::*elem)()) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '[') return std::unexpected(invalid_type_here("a sequence"));
        TRY(enter());
        eat();
        std::vector<T> out;
        TResult<void> body;
        bool first = true;
        for (;;) {
            auto more = has_next_element(first);
            if (!more) {
                body = std::unexpected(more.error());
                break;
            }
            if (!*more) break;
            auto e = (this->*elem)();
            if (!e) {
                body = std::unexpected(e.error());
                break;
            }
            out.push_back(std::move(*e));
        }
        leave();
        auto end = end_seq();  // runs even after a failed element, as the position relies on it
        if (!body) return std::unexpected(fix(body.error()));
        if (!end) return std::unexpected(end.error());
        return out;
    }

    // A field of a record read from text.
    template <class R>
    struct Field {
        std::string_view name;
        // A plain function pointer is enough, as the lambdas in the tables capture nothing; this
        // is also what lets the tables be constexpr.
        TResult<void> (*read)(TextReader&, R&);
        bool optional = false;
    };

    // The text counterpart of `struct_from_value`, with the same two forms and the same use of the
    // table's order. Errors are collected in `body` instead of returned at once, because the
    // closing step below has to run before a position is given.
    template <class R, size_t N>
    TResult<R> struct_value(std::string_view name, const std::array<Field<R>, N>& fields) {
        auto p = parse_whitespace();
        if (!p) return std::unexpected(peek_error("EOF while parsing a value"));
        if (*p != '[' && *p != '{') return std::unexpected(invalid_type_here("struct " + std::string(name)));
        TRY(enter());
        eat();
        R rec{};
        TResult<void> body;
        if (*p == '[') {
            bool first = true;
            // Reads N elements at most and does not look beyond them; surplus ones are found by
            // `end_seq`.
            for (size_t i = 0; i < N && body; ++i) {
                auto more = has_next_element(first);
                if (!more) body = std::unexpected(more.error());
                else if (!*more)
                    body = std::unexpected(plain(invalid_length(i, "struct " + std::string(name) + " with " +
                                                                      std::to_string(N) + " elements")));
                else body = fields[i].read(*this, rec);
            }
        } else {
            std::array<bool, N> seen{};
            bool first = true;
            while (body) {
                auto key = next_key(first);
                if (!key) {
                    body = std::unexpected(key.error());
                    break;
                }
                if (!*key) break;
                size_t i = 0;
                while (i < N && fields[i].name != **key) ++i;
                // Unlike in a parsed value, a repeated field is still visible here and is refused.
                // The check comes before the colon is read, so `{"id":"a","id":"b"}` is reported
                // at column 14, the end of the second key. Repeated unknown names are passed over.
                if (i < N && seen[i]) {
                    body = std::unexpected(plain(duplicate_field(fields[i].name)));
                    break;
                }
                if (auto c = object_colon(); !c) {
                    body = c;
                    break;
                }
                if (i < N) {
                    seen[i] = true;
                    body = fields[i].read(*this, rec);
                } else {
                    // Unknown members are dropped but must be well formed and within the nesting
                    // limit.
                    body = ignore_value();
                }
            }
            // Skipped when the object itself failed, so that the first problem is the one told. Of
            // several missing fields the first in the table is named.
            for (size_t i = 0; i < N && body; ++i)
                if (!seen[i] && !fields[i].optional) body = std::unexpected(plain(missing_field(fields[i].name)));
        }
        leave();
        auto end = *p == '[' ? end_seq() : end_map();
        // The body's error has precedence, since after a failure the closing step often fails too,
        // merely because the reader stopped in the middle.
        if (!body) return std::unexpected(fix(body.error()));
        if (!end) return std::unexpected(end.error());
        return rec;
    }

    // Runs a member reader and moves its value into the record on success. The tables use it so
    // that each entry names just its member and its reader.
    template <class R, class T>
    static TResult<void> store(TextReader& r, R& rec, T R::*member, TResult<T> (TextReader::*read)()) {
        auto v = (r.*read)();
        if (!v) return std::unexpected(v.error());
        rec.*member = std::move(*v);
        return {};
    }

    TResult<std::vector<ModRef>> mods_value() { return seq_value(&TextReader::mod_ref); }
    TResult<std::vector<Profile>> profiles_value() { return seq_value(&TextReader::profile); }

    std::string_view s_;
    size_t i_ = 0;
    // Levels still available, lowered by `enter` and raised by `leave`.
    int depth_ = 128;
};

TResult<ModRef> TextReader::mod_ref() {
    // Names, order and optional flags must match the table in `mod_ref_value`, or a record
    // accepted from a command argument could be refused from a file. The same holds for the other
    // two tables.
    static constexpr std::array<Field<ModRef>, 4> fields{{
        {"name", [](TextReader& r, ModRef& m) { return store(r, m, &ModRef::name, &TextReader::string_value); }},
        {"version", [](TextReader& r, ModRef& m) { return store(r, m, &ModRef::version, &TextReader::string_value); }},
        {"hash", [](TextReader& r, ModRef& m) { return store(r, m, &ModRef::hash, &TextReader::string_value); }},
        {"file_name", [](TextReader& r, ModRef& m) { return store(r, m, &ModRef::file_name, &TextReader::string_value); }},
    }};
    return struct_value("ModRef", fields);
}

TResult<Profile> TextReader::profile() {
    static constexpr std::array<Field<Profile>, 3> fields{{
        {"id", [](TextReader& r, Profile& p) { return store(r, p, &Profile::id, &TextReader::string_value); }},
        {"name", [](TextReader& r, Profile& p) { return store(r, p, &Profile::name, &TextReader::string_value); }},
        {"mods", [](TextReader& r, Profile& p) { return store(r, p, &Profile::mods, &TextReader::mods_value); }},
    }};
    return struct_value("Profile", fields);
}

TResult<AppState> TextReader::app_state() {
    // The trailing `true` marks active_profile_id as optional, so a state object without it is
    // read as having no active profile.
    static constexpr std::array<Field<AppState>, 3> fields{{
        {"active_profile_id",
         [](TextReader& r, AppState& s) {
             return store(r, s, &AppState::active_profile_id, &TextReader::optional_string_value);
         },
         true},
        {"profiles", [](TextReader& r, AppState& s) { return store(r, s, &AppState::profiles, &TextReader::profiles_value); }},
        {"backend_url", [](TextReader& r, AppState& s) { return store(r, s, &AppState::backend_url, &TextReader::string_value); }},
    }};
    return struct_value("AppState", fields);
}

}  // namespace

#undef TRY

std::expected<AppState, std::string> app_state_from_text(std::string_view text) {
    // The reader lives for this one call, and the returned state owns its strings, so the text may
    // go away afterwards.
    return TextReader(text).read_document(&TextReader::app_state);
}
std::expected<Profile, std::string> profile_from_text(std::string_view text) {
    return TextReader(text).read_document(&TextReader::profile);
}
std::expected<std::vector<std::string>, std::string> member_names_from_text(std::string_view text,
                                                                           std::string_view member) {
    // A lambda because `names_under` needs an argument, which a bare member pointer passed to
    // `read_document` could not supply. `member` is used only during the call.
    return TextReader(text).read_document([&](TextReader& r) { return r.names_under(member); });
}

}  // namespace ferncove
