// The image facility: RGBA images the page can make, decode (gdk-pixbuf) and read back. Decoding
// runs on a small pool of its own, never on the main thread, and what the page holds in images is
// bounded in all.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "base/os_error.hpp"
#include "base/worker_pool.hpp"
#include "facilities.hpp"

namespace ferncove::webhost {
namespace {

using json = nlohmann::json;

// The bytes of RGBA the page holds in images, in all, so that many calls cannot add up to more
// than the host can hold.
class HeldBytes {
public:
    explicit HeldBytes(std::uint64_t limit) : limit_(limit) {}
    bool take(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    void give(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        used_ -= n;
    }
    std::uint64_t limit() const { return limit_; }

private:
    std::mutex mutex_;
    const std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// A share of the held bytes, given back when it ends.
class Share {
public:
    Share() = default;
    Share(Share&& o) noexcept : held_(std::move(o.held_)), n_(std::exchange(o.n_, 0)) {}
    Share& operator=(Share&& o) noexcept {
        std::swap(held_, o.held_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~Share() {
        if (held_) held_->give(n_);
    }
    static std::optional<Share> take(const std::shared_ptr<HeldBytes>& held, std::uint64_t n) {
        if (!held->take(n)) return std::nullopt;
        Share s;
        s.held_ = held;
        s.n_ = n;
        return s;
    }

private:
    std::shared_ptr<HeldBytes> held_;
    std::uint64_t n_ = 0;
};

struct Image : Resource {
    Bytes rgba;
    unsigned width = 0, height = 0;
    Share share;
};

std::string held_full(std::uint64_t limit) {
    return "the images held for the page would take more than the limit of " + std::to_string(limit) + " bytes";
}

std::uint64_t rgba_size(std::uint64_t w, std::uint64_t h) { return w * h * 4; }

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

// Larger images are refused: 8192 x 8192 RGBA is 256 MiB already.
constexpr int kMaxSide = 8192;

std::string too_large(int w, int h) {
    return "the image is " + std::to_string(w) + " x " + std::to_string(h) + " pixels, larger than the limit of " +
           std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide);
}

// The raster formats a page needs, told by their first bytes. Nothing else reaches a decoder: an
// SVG's filters can keep one busy for minutes, and the other loaders are never needed.
const char* raster_type(std::span<const std::uint8_t> b) {
    auto starts = [&](std::initializer_list<std::uint8_t> magic) {
        return b.size() >= magic.size() && std::equal(magic.begin(), magic.end(), b.begin());
    };
    if (starts({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'})) return "png";
    if (starts({0xFF, 0xD8, 0xFF})) return "jpeg";
    if (starts({0, 0, 1, 0})) return "ico";
    return nullptr;
}

constexpr std::string_view kUnsupported = "unsupported image format: only PNG, JPEG and ICO images are accepted";

// Decodes an encoded image. The size is checked as soon as the header gives it, and its pixels
// are counted against what the page may hold: a size of 0 x 0 asked for then makes the loaders
// stop before they allocate or decode anything, and the rest is fed in small pieces so a loader
// that goes on anyway gets no further than the next one.
std::expected<std::shared_ptr<Image>, std::string> decode(std::span<const std::uint8_t> bytes,
                                                         const std::shared_ptr<HeldBytes>& held) {
    const char* type = raster_type(bytes);
    if (!type) return std::unexpected(std::string(kUnsupported));
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader) {
        if (err) g_error_free(err);
        return std::unexpected(std::string(kUnsupported));
    }
    struct Declared {
        const std::shared_ptr<HeldBytes>* held;
        int w = 0, h = 0;
        bool too_large = false, full = false;
        Share share;
        bool stopped() const { return too_large || full; }
    } declared{&held};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, gint w, gint h, gpointer p) {
                         auto* d = static_cast<Declared*>(p);
                         d->w = w;
                         d->h = h;
                         d->share = Share();
                         d->too_large = w > kMaxSide || h > kMaxSide;
                         if (!d->too_large) {
                             auto share = Share::take(*d->held, rgba_size(w, h));
                             d->full = !share;
                             if (share) d->share = std::move(*share);
                         }
                         if (d->stopped()) gdk_pixbuf_loader_set_size(l, 0, 0);
                     }),
                     &declared);
    bool ok = true;
    constexpr std::size_t kPiece = 16384;
    for (std::size_t at = 0; ok && !declared.stopped() && at < bytes.size(); at += kPiece)
        ok = gdk_pixbuf_loader_write(loader, bytes.data() + at, std::min(kPiece, bytes.size() - at), &err);
    GdkPixbuf* pb = nullptr;
    if (ok && !declared.stopped() && gdk_pixbuf_loader_close(loader, &err)) {
        pb = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pb) g_object_ref(pb);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    std::string msg = err ? err->message : "unrecognised image format";
    if (err) g_error_free(err);
    if (declared.stopped()) {
        if (pb) g_object_unref(pb);
        return std::unexpected(declared.too_large ? too_large(declared.w, declared.h) : held_full(held->limit()));
    }
    if (!pb) return std::unexpected(msg);
    // A loader that gave no size first, or another one, is held to the limits all the same.
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    std::expected<std::shared_ptr<Image>, std::string> img = std::unexpected(too_large(w, h));
    if (w <= kMaxSide && h <= kMaxSide) {
        if (w != declared.w || h != declared.h) {
            declared.share = Share();
            if (auto share = Share::take(held, rgba_size(w, h))) declared.share = std::move(*share);
            else declared.full = true;
        }
        img = declared.full ? std::unexpected(held_full(held->limit())) : from_pixbuf(pb);
        if (img) (*img)->share = std::move(declared.share);
    }
    g_object_unref(pb);
    return img;
}

class ImageFacility : public Facility {
public:
    ImageFacility(HostServices& host, const ImageLimits& limits)
        : host_(host), held_(std::make_shared<HeldBytes>(limits.held)), pool_("image", limits.workers, limits.queued) {}
    std::string_view name() const override { return "image"; }
    bool handle(FacilityCall& call) override {
        FacilityArgs a(call);
        const auto& cmd = call.command;
        auto fail = [&](const std::string& t) { return answer(call, reply_error(t)); };
        if (cmd == "new") {
            auto rgba = a.bytes("rgba");
            if (!rgba) return fail(rgba.error());
            auto w = a.uint("width");
            if (!w) return fail(w.error());
            auto h = a.uint("height");
            if (!h) return fail(h.error());
            if (*w > 65535 || *h > 65535 || rgba->size() != *w * *h * 4)
                return fail("the RGBA data does not match a " + std::to_string(*w) + " x " + std::to_string(*h) + " image");
            auto share = Share::take(held_, rgba->size());
            if (!share) return fail(held_full(held_->limit()));
            auto img = std::make_shared<Image>();
            img->rgba = std::move(*rgba);
            img->width = static_cast<unsigned>(*w);
            img->height = static_cast<unsigned>(*h);
            img->share = std::move(*share);
            return answer(call, keep(std::move(img)));
        }
        if (cmd == "from_bytes" || cmd == "from_path") {
            std::optional<ScopedPath> where;
            Bytes bytes;
            if (cmd == "from_path") {
                auto path = a.text("path");
                if (!path) return fail(path.error());
                auto located = host_.fs_scope().locate(*path);
                if (!located) return fail(located.error());
                where = std::move(*located);
            } else {
                auto b = a.bytes("bytes");
                if (!b) return fail(b.error());
                bytes = std::move(*b);
            }
            // The file's reading and the decoding both wait on the pool.
            auto taken = pool_.submit([this, where = std::move(where), bytes = std::move(bytes), respond = call.respond] {
                std::expected<std::shared_ptr<Image>, std::string> img = std::unexpected("");
                if (where) {
                    auto data = where->read();
                    if (!data) return respond(reply_error(data.error()));
                    img = decode(std::span(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()), held_);
                } else {
                    img = decode(bytes, held_);
                }
                respond(img ? keep(std::move(*img)) : reply_error(img.error()));
            });
            if (!taken) return fail(os_error_text(taken.error()));
            return true;
        }
        auto rid = a.uint("rid");
        if (!rid) return fail(rid.error());
        auto img = host_.resources().get<Image>(*rid);
        if (!img) return fail("invalid resource id " + std::to_string(*rid));
        if (cmd == "rgba") return answer(call, reply_ok(base64_json(img->rgba)));
        if (cmd == "size") return answer(call, reply_ok(json{{"width", img->width}, {"height", img->height}}.dump()));
        return false;
    }

private:
    Reply keep(std::shared_ptr<Image> img) { return reply_ok(std::to_string(host_.resources().add(std::move(img)))); }

    HostServices& host_;
    std::shared_ptr<HeldBytes> held_;
    WorkerPool pool_;
};

}  // namespace

std::unique_ptr<Facility> make_image_facility(HostServices& host) { return make_image_facility_with(host, {}); }
std::unique_ptr<Facility> make_image_facility_with(HostServices& host, const ImageLimits& limits) {
    return std::make_unique<ImageFacility>(host, limits);
}

}  // namespace ferncove::webhost
