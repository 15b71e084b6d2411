/*
 * Turns the constants compiled into the program into the single AppContext the host starts from.
 * build_context copies the configuration, parses its development address, plugin section and
 * package version, builds the authority and moves the caller's asset table in at the end. Errors
 * travel back as text in std::expected, and the first one ends the assembly. parse_semver handles
 * the version and leans on two local checkers, one for plain numbers and one for dotted
 * identifiers.
 */
#include "context.hpp"

#include <charconv>

namespace ferncove::webhost {
namespace {

// Takes decimal digits only: from_chars accepts no sign or leading blank, and the end check
// refuses leftovers, so "1x" fails, as does a value beyond 64 bits. "0" passes but "01" does not.
std::expected<std::uint64_t, std::string> number(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::unexpected("invalid version number");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::unexpected("invalid version number");
    return v;
}

bool identifiers_ok(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    // The bound includes the size so that a trailing dot is caught: for "a." start becomes 2,
    // equal to the size, and the empty identifier found there is refused.
    while (start <= s.size()) {
        auto dot = s.find('.', start);
        auto id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool digits = true;
        for (char c : id) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        }
        // With numeric_rule on, "01" is refused while "0" and "0a" pass; build metadata is checked
        // with the rule off, so "01" is fine there.
        if (numeric_rule && digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    // The build part must come off before the dash is sought, because it may hold dashes itself:
    // "1.2.3+a-b" has build "a-b" and no pre-release.
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        v.build = text.substr(plus + 1);
        if (!identifiers_ok(v.build, false)) return std::unexpected("invalid build metadata");
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        v.pre = text.substr(dash + 1);
        if (!identifiers_ok(v.pre, true)) return std::unexpected("invalid pre-release");
        text = text.substr(0, dash);
    }
    auto d1 = text.find('.');
    auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos)
        return std::unexpected("expected major.minor.patch");
    auto ma = number(text.substr(0, d1));
    auto mi = number(text.substr(d1 + 1, d2 - d1 - 1));
    auto pa = number(text.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::unexpected("invalid version number");
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

std::expected<AppContext, std::string> build_context(AssetTable assets) {
    const auto& c = compiled::config;
    AppConfig config;
    config.product_name = c.product_name;
    config.version = c.version;
    config.identifier = c.identifier;
    auto dev = parse_url(c.dev_url);
    if (!dev) return std::unexpected("invalid development address " + std::string(c.dev_url) + ": " + dev.error());
    config.dev_url = std::move(*dev);
    config.frontend_dist = c.frontend_dist;
    config.windows = c.windows;
    config.security = c.security;
    for (auto i : c.bundle_icons) config.bundle_icons.emplace_back(i);
    // The false argument turns exceptions off, so malformed JSON comes back as a discarded value
    // and can be reported like the other failures.
    config.plugins = nlohmann::json::parse(c.plugins_json, nullptr, false);
    if (config.plugins.is_discarded()) return std::unexpected("invalid facilities' configuration");

    auto version = parse_semver(compiled::package.version);
    if (!version) return std::unexpected("invalid package version " + std::string(compiled::package.version) + ": " +
                                         version.error());
    PackageInfo package{std::string(compiled::package.name), std::move(*version),
                        std::string(compiled::package.authors), std::string(compiled::package.description),
                        std::string(compiled::package.build_package)};

    for (const auto& w : config.windows)
        if (w.label.empty()) return std::unexpected("a window without a label");
    auto authority = Authority::make(compiled::manifests, compiled::tables);
    if (!authority) return std::unexpected(authority.error());

    return AppContext{std::move(config), std::move(package),
                      std::span<const unsigned char, 32 * 32 * 4>(compiled::window_icon_rgba),
                      std::move(*authority), std::move(assets), "plain"};
}

}  // namespace ferncove::webhost
