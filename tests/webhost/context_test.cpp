// The application context built from the compiled configuration.
#include "support.hpp"

namespace ferncove::webhost::test {
namespace {

// Each value is checked as a literal, so a change to the compiled configuration has to be repeated
// here.
TEST(Context, Configuration) {
    auto ctx = build_context(AssetTable(fixture()));
    // This has to be a fatal assertion: the lines after it dereference ctx, which holds an error
    // and no context when building fails.
    ASSERT_TRUE(ctx) << ctx.error();
    const auto& c = ctx->config;
    EXPECT_EQ(c.product_name, "Ferncove");
    EXPECT_EQ(c.version, "0.1.0");
    EXPECT_EQ(c.identifier, "com.ferncove.app");
    EXPECT_EQ(c.dev_url.normalized(), "http://localhost:1420/");
    // Both sides are parsed JSON, so spacing and key order don't matter, while the null of
    // "dialog" still differs from the empty objects of the other two.
    EXPECT_EQ(c.plugins, nlohmann::json::parse(R"({"dialog":null,"fs":{},"shell":{}})"));
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_FALSE(c.security.csp);
    EXPECT_FALSE(c.security.dev_csp);
    EXPECT_FALSE(c.security.with_global_bridge);
    EXPECT_FALSE(c.security.freeze_prototype);
    EXPECT_EQ(c.security.pattern, "plain");
    // The pattern is held both in the security settings and on the context itself, and the two
    // must agree.
    EXPECT_EQ(ctx->pattern, "plain");

    // Asserted first because windows[0] on an empty list would be undefined behaviour.
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Ferncove");
    EXPECT_EQ(w.width, 1100.0);
    EXPECT_EQ(w.height, 700.0);
    EXPECT_EQ(w.min_width, 800.0);
    EXPECT_EQ(w.min_height, 600.0);
    EXPECT_FALSE(w.max_width);
    EXPECT_FALSE(w.max_height);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
    EXPECT_TRUE(w.drag_drop_enabled);
    EXPECT_FALSE(w.zoom_hotkeys_enabled || w.fullscreen || w.maximized || w.center || w.transparent);

    const auto& p = ctx->package;
    EXPECT_EQ(p.name, "Ferncove");
    EXPECT_EQ(p.description, "Ferncove");
    EXPECT_EQ(p.build_package, "client");
    EXPECT_EQ(p.version.major, 0u);
    EXPECT_EQ(p.version.minor, 1u);
    EXPECT_EQ(p.version.patch, 0u);
    EXPECT_TRUE(p.version.pre.empty() && p.version.build.empty());
}

TEST(Context, WindowIconIsTheCompiledImage) {
    auto ctx = build_context(AssetTable(fixture()));
    ASSERT_TRUE(ctx);
    const auto& icon = ctx->window_icon;
    // 32 × 32 pixels at 4 bytes each make 4096 bytes.
    EXPECT_EQ(icon.size(), 4096u);
    EXPECT_EQ(icon.data(), compiled::window_icon_rgba);  // referenced, not copied
    // Straight RGBA: transparent corners, an opaque middle.
    EXPECT_EQ(icon[3], 0);
    // Row 16, column 16 of a 32-pixel-wide image: pixel 16 * 32 + 16 = 528, which starts at byte
    // 2112. Its alpha is the fourth byte, at 2115.
    const std::size_t mid = (16 * 32 + 16) * 4;
    EXPECT_EQ(icon[mid + 3], 255);
}

// The rejected texts cover a missing or extra number, a leading zero in the main numbers and in a
// numeric pre-release part, an empty pre-release after the hyphen, letters for numbers, and empty
// text.
TEST(SemVer, Parse) {
    struct Case {
        const char* text;
        bool ok;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    } cases[] = {
        {"0.1.0", true, 0, 1, 0, "", ""},
        {"10.20.30-rc.1+build.5", true, 10, 20, 30, "rc.1", "build.5"},
        {"1.2", false, 0, 0, 0, "", ""},
        {"1.2.3.4", false, 0, 0, 0, "", ""},
        {"01.2.3", false, 0, 0, 0, "", ""},
        {"1.2.3-01", false, 0, 0, 0, "", ""},
        {"1.2.3-", false, 0, 0, 0, "", ""},
        {"a.b.c", false, 0, 0, 0, "", ""},
        {"", false, 0, 0, 0, "", ""},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        ASSERT_EQ(v.has_value(), c.ok) << c.text;
        // A rejected text has no version to compare; the zeros in its table row are only filler.
        if (!v) continue;
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
    }
}

}  // namespace
}  // namespace ferncove::webhost::test
