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
    EXPECT_EQ(value_of(b.call("plugin:image|rgba", {{"rid", rid}})), json({0, 2, 3, 255, 1, 2, 3, 255}));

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

}  // namespace
}  // namespace ferncove::webhost::test
