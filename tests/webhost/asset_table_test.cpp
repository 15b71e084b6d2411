// The embedded asset table: keys, lookup order, decompression, script hash, content types.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <sstream>

#include "support.hpp"
#include "webhost/asset_table.hpp"

namespace ferncove::webhost::test {
namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The marker keeps a missing asset apart from one that is present but empty.
std::string text(const std::optional<std::vector<std::uint8_t>>& b) {
    return b ? std::string(b->begin(), b->end()) : std::string("<none>");
}

std::string sha256_b64(const std::string& data) {
    // A digest of 32 bytes encodes to 44 characters plus a NUL, which fits in out. EVP_EncodeBlock
    // returns the length without the NUL.
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, d, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(out), n);
}

const fs::path kDist = FIXTURE_DIST_DIR;

TEST(AssetTable, GetByKey) {
    AssetTable t(fixture());
    const std::string index = read(kDist / "index.html");
    // A key without its leading slash finds the same entry as the one with it.
    EXPECT_EQ(text(t.get("index.html")), index);
    EXPECT_EQ(text(t.get("/index.html")), index);
    EXPECT_EQ(text(t.get("/logo.svg")), read(kDist / "logo.svg"));  // referenced by nothing, still served
    EXPECT_EQ(text(t.get("assets/index-Bc91Ze.css")), read(kDist / "assets/index-Bc91Ze.css"));
    // Apart from that slash, get wants the exact key: case matters, paths are not tidied and
    // folders do not lead to an index page. Such fallbacks belong to serve.
    for (const char* missing : {"/Index.html", "/INDEX.HTML", "/assets/", "/assets", "", "/", "//index.html",
                                "/./index.html", "/index.html/"})
        EXPECT_FALSE(t.get(missing)) << missing;
    // Every stored entry decodes to its recorded size.
    std::size_t n = 0;
    for (const auto& e : t.iterate()) {
        auto b = t.get(e.key);
        ASSERT_TRUE(b) << e.key;
        EXPECT_EQ(b->size(), e.size) << e.key;
        // The slash is cut off because joining an absolute path with operator/ would replace
        // kDist.
        EXPECT_EQ(std::string(b->begin(), b->end()), read(kDist / std::string(e.key.substr(1)))) << e.key;
        ++n;
    }
    // Keeps the loop from passing on an empty or shortened listing.
    EXPECT_EQ(n, 7u);
}

// serve falls back where get gives up. A path is tried as it stands, with ".html" added ("/about")
// and as a folder with an index page ("/docs"). Whatever matches none of these gets the root
// document, even "/no/such/thing", so the result always names the key that was really served.
TEST(AssetTable, ServeLookupOrder) {
    AssetTable t(fixture());
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/index.html", "/index.html"},       {"/about", "/about.html"},   {"/docs", "/docs/index.html"},
        {"/assets/", "/index.html"},          {"/Index.html", "/index.html"}, {"/no/such/thing", "/index.html"},
        {"/", "/index.html"},                 {"/favicon.svg", "/favicon.svg"},
    };
    for (const auto& c : cases) {
        auto s = t.serve(c.path);
        ASSERT_TRUE(s) << c.path;
        EXPECT_EQ(s->key, c.key) << c.path;
    }
}

TEST(AssetTable, BrokenStreamAndNoIndex) {
    static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    // The table has an entry for the document, but its six bytes are no valid compressed stream,
    // whatever the recorded size of 10 says. The failure must come out as an empty result.
    static const EmbeddedAsset entries[] = {{"/index.html", {junk, sizeof junk}, 10}};
    static const std::int32_t slots[] = {0};
    static const EmbeddedAssets broken{entries, slots, 0, {}};
    AssetTable t(broken);
    EXPECT_FALSE(t.get("/index.html"));
    EXPECT_FALSE(t.serve("/index.html"));  // not found: even the document does not decode
}

TEST(AssetTable, LargeFileThroughSmallWindows) {
    // The page's real bundle is far larger than one 4096-byte window.
    AssetTable t(page_assets);
    // Makes sure that at least one asset is larger than 20480 bytes, or the test would pass
    // without crossing several windows.
    bool big = false;
    for (const auto& e : t.iterate()) {
        auto b = t.get(e.key);
        ASSERT_TRUE(b) << e.key;
        EXPECT_EQ(b->size(), e.size) << e.key;
        big = big || e.size > 5 * 4096;
    }
    EXPECT_TRUE(big);
}

TEST(AssetTable, ScriptHashIsTheBundlesDigest) {
    for (const auto* data : {&fixture(), &page_assets}) {
        AssetTable t(*data);
        auto hashes = t.script_hashes();
        EXPECT_TRUE(hashes.per_document.empty());
        std::vector<std::string> bundles;
        // The digest is taken over the decompressed script, because a browser hashes the text it
        // runs and not the stored bytes.
        for (const auto& e : t.iterate())
            if (e.key.ends_with(".js")) bundles.push_back(text(t.get(e.key)));
        ASSERT_EQ(hashes.global.size(), bundles.size());
        // Without this a table with no script and no hash would pass the comparison above.
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(hashes.global[0].kind, CspHash::Kind::Script);
        EXPECT_EQ(hashes.global[0].text, "'sha256-" + sha256_b64(bundles[0]) + "'");
        // Two quotes, the seven characters of "sha256-" and 44 of Base64: 2 + 7 + 44 = 53.
        EXPECT_EQ(hashes.global[0].text.size(), 53u);
    }
}

TEST(AssetTable, RealPageDocumentNamesItsBundle) {
    AssetTable t(page_assets);
    std::string html = text(t.get("index.html"));
    ASSERT_NE(html, "<none>");
    for (const auto& e : t.iterate())
        if (e.key.starts_with("/assets/index-") && (e.key.ends_with(".js") || e.key.ends_with(".css"))) {
            // The document and the assets have to come from the same build, otherwise the page
            // would ask for names the table does not hold.
            EXPECT_NE(html.find(std::string(e.key)), std::string::npos) << e.key;
        }
}

TEST(AssetTable, ContentTypes) {
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {{"/index.html", "text/html"},       {"/assets/a.js", "text/javascript"},
                 {"/assets/a.css", "text/css"},      {"/logo.svg", "image/svg+xml"},
                 {"/f.woff2", "font/woff2"},         {"/f.woff", "font/woff"},
                 {"/f.ttf", "font/ttf"},             {"/x.bin", "application/octet-stream"}};
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.key), c.type) << c.key;
}

// Each invalid part becomes U+FFFD, the bytes EF BF BD. A sequence that starts correctly but is
// cut off counts as one part. In overlong forms and surrogates the second byte is already not
// allowed after the first, so every byte is replaced singly: ED A0 80 gives three. Valid text
// passes unchanged.
TEST(Utf8Lossy, ReplacesInvalidSequences) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/index.html", "/index.html"},
        {"/caf\xC3\xA9", "/caf\xC3\xA9"},
        {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
        {"/\xE2\x82", "/\xEF\xBF\xBD"},           // cut-off sequence: one replacement
        {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
        {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"/\xF0\x9F\x8C\xBF", "/\xF0\x9F\x8C\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

}  // namespace
}  // namespace ferncove::webhost::test
