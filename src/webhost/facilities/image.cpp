// The image facility: RGBA images the page can make, decode (gdk-pixbuf) and read back.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <span>

#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

struct Image : Resource {
    Bytes rgba;
    unsigned width = 0, height = 0;
};

std::expected<std::shared_ptr<Image>, std::string> from_pixbuf(GdkPixbuf* pb) {
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    if (!rgba) return std::unexpected("could not convert the image to RGBA");
    auto img = std::make_shared<Image>();
    img->width = static_cast<unsigned>(gdk_pixbuf_get_width(rgba));
    img->height = static_cast<unsigned>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    img->rgba.reserve(std::size_t(img->width) * img->height * 4);
    for (unsigned y = 0; y < img->height; ++y)
        img->rgba.insert(img->rgba.end(), px + std::size_t(y) * stride, px + std::size_t(y) * stride + img->width * 4);
    g_object_unref(rgba);
    return img;
}

// Larger images are refused: 8192 x 8192 RGBA is 256 MiB already.
constexpr int kMaxSide = 8192;

std::string too_large(int w, int h) {
    return "the image is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, larger than the limit of " +
           std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide);
}

// Decodes an encoded image. The size is checked as soon as the header gives it: a size of 0 x 0
// asked for then makes the loaders stop before they allocate or decode anything, and the rest
// is fed in small pieces so a loader that goes on anyway gets no further than the next one.
std::expected<std::shared_ptr<Image>, std::string> decode(std::span<const std::uint8_t> bytes) {
    struct Declared {
        int w = 0, h = 0;
        bool too_large = false;
    } declared;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer p) {
                         auto* d = static_cast<Declared*>(p);
                         d->w = w;
                         d->h = h;
                         d->too_large = w > kMaxSide || h > kMaxSide;
                         if (d->too_large) gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &declared);
    GError* err = nullptr;
    bool ok = true;
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; ok && !declared.too_large && at < bytes.size(); at += kPiece)
        ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kPiece, bytes.size() - at), &err);
    GdkPixbuf* pb = nullptr;
    if (ok && !declared.too_large && gdk_pixbuf_loader_close(loader, &err)) {
        pb = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pb) g_object_ref(pb);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    std::string msg = err ? err->message : "unrecognised image format";
    if (err) g_error_free(err);
    if (declared.too_large) {
        if (pb) g_object_unref(pb);
        return std::unexpected(too_large(declared.w, declared.h));
    }
    if (!pb) return std::unexpected(msg);
    // A loader that gave no size first is held to the limit all the same.
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    auto img = w > kMaxSide || h > kMaxSide ? std::unexpected(too_large(w, h)) : from_pixbuf(pb);
    g_object_unref(pb);
    return img;
}

class ImageFacility : public Facility {
public:
    explicit ImageFacility(HostServices& host) : host_(host) {}
    std::string_view name() const override { return "image"; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        auto fail = [&](const std::string& t) { return answer(call, reply_error(t)); };
        auto keep = [&](std::shared_ptr<Image> img) {
            return answer(call, reply_ok(std::to_string(host_.resources().add(std::move(img)))));
        };
        if (cmd == "new") {
            auto rgba = a.bytes("rgba");
            if (!rgba) return fail(rgba.error());
            auto w = a.uint("width");
            if (!w) return fail(w.error());
            auto h = a.uint("height");
            if (!h) return fail(h.error());
            if (*w > 65535 || *h > 65535 || rgba->size() != *w * *h * 4)
                return fail("the RGBA data does not match a " + std::to_string(*w) + " x " + std::to_string(*h) + " image");
            auto img = std::make_shared<Image>();
            img->rgba = std::move(*rgba);
            img->width = static_cast<unsigned>(*w);
            img->height = static_cast<unsigned>(*h);
            return keep(std::move(img));
        }
        if (cmd == "from_bytes" || cmd == "from_path") {
            std::expected<std::shared_ptr<Image>, std::string> img = std::unexpected("");
            if (cmd == "from_path") {
                auto path = a.text("path");
                if (!path) return fail(path.error());
                auto where = host_.fs_scope().locate(*path);
                if (!where) return fail(where.error());
                auto data = where->read();
                if (!data) return fail(data.error());
                img = decode(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()));
            } else {
                auto bytes = a.bytes("bytes");
                if (!bytes) return fail(bytes.error());
                img = decode(*bytes);
            }
            if (!img) return fail(img.error());
            return keep(std::move(*img));
        }
        auto rid = a.uint("rid");
        if (!rid) return fail(rid.error());
        auto img = host_.resources().get<Image>(*rid);
        if (!img) return fail("invalid resource id " + std::to_string(*rid));
        if (cmd == "rgba") return answer(call, reply_ok(bytes_json(img->rgba)));
        if (cmd == "size") return answer(call, reply_ok(json{{"width", img->width}, {"height", img->height}}.dump()));
        return false;
    }

private:
    HostServices& host_;
};

}  // namespace

std::unique_ptr<Facility> make_image_facility(HostServices& host) { return std::make_unique<ImageFacility>(host); }

}  // namespace ferncove::webhost
