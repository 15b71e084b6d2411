// The image facility's decoding: a small image decodes; one whose header declares more pixels than
// the limit is refused from the header, before anything is decoded.
#include <zlib.h>

#include <fstream>

#include "support.hpp"

namespace ferncove::webhost::test {
namespace {

using json = nlohmann::json;

// A PNG of w x h RGBA pixels whose data holds only `rows` rows (all of them when rows == h).
Bytes png(std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    auto be32 = [](Bytes& b, std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    auto chunk = [&](const char* type, const Bytes& data) {
        be32(out, static_cast<std::uint32_t>(data.size()));
        Bytes body(type, type + 4);
        body.insert(body.end(), data.begin(), data.end());
        out.insert(out.end(), body.begin(), body.end());
        be32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    Bytes ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    chunk("IHDR", ihdr);
    Bytes raw;
    for (std::uint32_t y = 0; y < rows; ++y) {
        raw.push_back(0);  // no filter
        for (std::uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {static_cast<std::uint8_t>(x), 2, 3, 255});
    }
    Bytes z(compressBound(static_cast<uLong>(raw.size())));
    uLongf zlen = z.size();
    compress(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()));
    z.resize(zlen);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}

TEST(ImageFacility, DecodesWithinTheLimitOnly) {
    Bridge b;
    auto small = png(2, 1, 1);
    auto rid = value_of(b.call("plugin:image|from_bytes", {{"bytes", small}}));
    EXPECT_EQ(value_of(b.call("plugin:image|size", {{"rid", rid}})), json({{"width", 2}, {"height", 1}}));
    // Base64, as the http bodies: a JSON array of numbers costs many times the bytes.
    EXPECT_EQ(value_of(b.call("plugin:image|rgba", {{"rid", rid}})), "AAID/wECA/8=");

    struct Case {
        std::uint32_t w, h;
    } cases[] = {{16000, 16000}, {8193, 1}, {1, 8193}};
    for (const auto& c : cases)
        EXPECT_EQ(error_text(b.call("plugin:image|from_bytes", {{"bytes", png(c.w, c.h, 1)}})),
                  "the image is " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                      " pixels, larger than the limit of 8192 x 8192")
            << c.w << " x " << c.h;
}

// From a path: the same limit, and the file is opened through the scope like the fs facility's.
TEST(ImageFacility, FromPathInsideTheScope) {
    TempDir t;
    Bridge b;
    const auto picked = t.path() / "picked";
    fs::create_directories(picked);
    auto put = [](const fs::path& p, const Bytes& data) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    };
    put(picked / "small.png", png(2, 1, 1));
    put(picked / "huge.png", png(16000, 16000, 1));
    put(t.path() / "outside.png", png(2, 1, 1));
    fs::create_symlink(t.path() / "outside.png", picked / "link.png");
    b.host.fs_scope().allow(picked, true);
    auto path = [&](const char* name) { return json{{"path", (picked / name).string()}}; };
    EXPECT_TRUE(value_of(b.call("plugin:image|from_path", path("small.png"))).is_number());
    EXPECT_EQ(error_text(b.call("plugin:image|from_path", path("huge.png"))),
              "the image is 16000 x 16000 pixels, larger than the limit of 8192 x 8192");
    EXPECT_EQ(error_text(b.call("plugin:image|from_path", path("link.png"))),
              "forbidden path: " + (picked / "link.png").string());
}


// Only the raster formats: an SVG (whose filters can keep a decoder busy for minutes) or anything
// else is refused before any decoder sees it.
TEST(ImageFacility, OnlyRasterFormats) {
    Bridge b;
    const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="4" height="4"><rect width="4" height="4"/></svg>)";
    const std::string xpm = "/* XPM */\nstatic char *x[] = {\"1 1 1 1\", \"a c #000000\", \"a\"};\n";
    for (const auto& text : {svg, xpm, std::string("BM")}) {
        Bytes bytes(text.begin(), text.end());
        EXPECT_EQ(error_text(b.call("plugin:image|from_bytes", {{"bytes", bytes}})),
                  "unsupported image format: only PNG, JPEG and ICO images are accepted")
            << text;
    }
}

// What the page holds in images is bounded in all: beyond it a new image is refused, and closing
// one makes room again.
TEST(ImageFacility, TheImagesHeldAreBoundedInAll) {
    ImageLimits limits;
    limits.held = 24;  // three 2 x 1 images
    Bridge b({}, limits);
    const auto small = png(2, 1, 1);
    std::vector<json> rids;
    for (int i = 0; i < 2; ++i) rids.push_back(value_of(b.call("plugin:image|from_bytes", {{"bytes", small}})));
    rids.push_back(value_of(b.call("plugin:image|new", {{"rgba", Bytes(8, 1)}, {"width", 2}, {"height", 1}})));
    const std::string full = "the images held for the page would take more than the limit of 24 bytes";
    EXPECT_EQ(error_text(b.call("plugin:image|from_bytes", {{"bytes", small}})), full);
    EXPECT_EQ(error_text(b.call("plugin:image|new", {{"rgba", Bytes(8, 1)}, {"width", 2}, {"height", 1}})), full);
    EXPECT_EQ(value_of(b.call("plugin:resources|close", {{"rid", rids[0]}})), nullptr);
    EXPECT_TRUE(value_of(b.call("plugin:image|from_bytes", {{"bytes", small}})).is_number());
}

}  // namespace
}  // namespace ferncove::webhost::test
