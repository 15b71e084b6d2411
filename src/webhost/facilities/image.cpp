// The image facility: RGBA images the page can make, decode (gdk-pixbuf) and read back.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// Keeps decoded images in the host's resource table so the page can refer to them by id. new takes
// raw pixels from the page, while from_bytes and from_path decode through gdk-pixbuf and
// from_pixbuf; all three end in an Image whose id is the reply. rgba and size then read that Image
// back. Its pixels are packed at four bytes each, row after row without padding, so rgba.size()
// equals width * height * 4.
struct Image : Resource {
    Bytes rgba;
    unsigned width = 0, height = 0;
};

// Copies the pixels into an Image of its own and leaves the caller's reference to pb untouched, so
// the caller still has to release it.
std::expected<std::shared_ptr<Image>, std::string> from_pixbuf(GdkPixbuf* pb) {
    // Both branches yield a reference owned here, which is why a single unref further down fits
    // either. An image without alpha gets a fully opaque channel; FALSE means that no colour is
    // turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? GDK_PIXBUF(g_object_ref(pb)) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
    if (!rgba) return std::unexpected("could not convert the image to RGBA");
    auto img = std::make_shared<Image>();
    img->width = static_cast<unsigned>(gdk_pixbuf_get_width(rgba));
    img->height = static_cast<unsigned>(gdk_pixbuf_get_height(rgba));
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* px = gdk_pixbuf_read_pixels(rgba);
    img->rgba.reserve(std::size_t(img->width) * img->height * 4);
    // Rows in a pixbuf may be padded, so each one starts at y * stride but only width * 4 bytes
    // are copied. With width 3 and stride 16, row 1 is bytes 16 to 27.
    for (unsigned y = 0; y < img->height; ++y)
        img->rgba.insert(img->rgba.end(), px + std::size_t(y) * stride, px + std::size_t(y) * stride + img->width * 4);
    g_object_unref(rgba);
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
            // The limits come first so that the product can't overflow 64 bits: 65535 * 65535 * 4
            // is about 17 billion. A 2 x 3 image needs exactly 24 bytes; a 0 x 0 image with no
            // data passes.
            if (*w > 65535 || *h > 65535 || rgba->size() != *w * *h * 4)
                return fail("the RGBA data does not match a " + std::to_string(*w) + " x " + std::to_string(*h) + " image");
            auto img = std::make_shared<Image>();
            img->rgba = std::move(*rgba);
            img->width = static_cast<unsigned>(*w);
            img->height = static_cast<unsigned>(*h);
            return keep(std::move(img));
        }
        if (cmd == "from_bytes" || cmd == "from_path") {
            GError* err = nullptr;
            GdkPixbuf* pb = nullptr;
            if (cmd == "from_path") {
                auto path = a.text("path");
                if (!path) return fail(path.error());
                // The scope is asked before gdk-pixbuf opens the file, so a refused path is not
                // read.
                if (!host_.fs_scope().allows(*path)) return fail(forbidden_path_text(*path));
                pb = gdk_pixbuf_new_from_file(path->c_str(), &err);
            } else {
                auto bytes = a.bytes("bytes");
                if (!bytes) return fail(bytes.error());
                GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
                // The image is complete only after close, which also reports data that ends too
                // early; the pixbuf is therefore fetched after both calls succeed.
                if (gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), &err) &&
                    gdk_pixbuf_loader_close(loader, &err)) {
                    pb = gdk_pixbuf_loader_get_pixbuf(loader);
                    // The loader owns the pixbuf it returns. The extra reference keeps it alive
                    // past the loader's unref and gives both branches the same duty to release pb.
                    if (pb) g_object_ref(pb);
                } else {
                    gdk_pixbuf_loader_close(loader, nullptr);
                }
                g_object_unref(loader);
            }
            if (!pb) {
                // The message is copied before the error is freed. The fixed text covers a null
                // pixbuf that came without an error.
                std::string msg = err ? err->message : "unrecognised image format";
                if (err) g_error_free(err);
                return fail(msg);
            }
            auto img = from_pixbuf(pb);
            // Released before the result is checked, so a failed conversion does not leak it.
            g_object_unref(pb);
            if (!img) return fail(img.error());
            return keep(std::move(*img));
        }
        // The remaining commands read an image made earlier, so they need a valid id first.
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
