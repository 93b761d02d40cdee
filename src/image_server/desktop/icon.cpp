/*
 * Builds the tray icon's images with libvips: load_icon reads the shipped file, converts it to
 * sRGB with an alpha band, scales it to a square and copies the bytes into an RgbaImage.
 * icon_with_dot then paints its status discs directly into those bytes in plain loops, and
 * save_png hands a buffer back to libvips to write a PNG. load_icon and save_png both start the
 * library before their first libvips call.
 */
#include "image_server/desktop/icon.hpp"

#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "image_server/core/errors.hpp"

namespace image_server::desktop {

namespace {

void start_image_library() {
    static std::once_flag once;
    // std::call_once leaves the flag unset when the lambda throws, so a failed start is tried
    // again on the next call.
    std::call_once(once, [] {
        if (vips_init("image-server") != 0) throw RuntimeError("Cannot start the image library");
    });
}

// Fills the disc of centre (c, c) and radius r, clipped at the image's edges.
void fill_disc(RgbaImage& image, double c, double r, std::array<std::uint8_t, 4> rgba) {
    // The centre is (c, c), so one lower bound serves both axes; negative starts clip to 0 and
    // ends clip to the last column and row.
    const int first = std::max(0, static_cast<int>(std::floor(c - r)));
    const int last_x = std::min(image.width - 1, static_cast<int>(std::ceil(c + r)));
    const int last_y = std::min(image.height - 1, static_cast<int>(std::ceil(c + r)));
    for (int y = first; y <= last_y; ++y) {
        for (int x = first; x <= last_x; ++x) {
            // Pixels are tested at their centres: for s = 64 the coloured disc has c = 49.92 and r
            // = 12.8, spanning x and y from 37 to 63.
            const double dx = x + 0.5 - c;
            const double dy = y + 0.5 - c;
            if (dx * dx + dy * dy > r * r) continue;
            std::copy(rgba.begin(), rgba.end(),
                      image.pixels.begin() + (static_cast<std::ptrdiff_t>(y) * image.width + x) * 4);
        }
    }
}

}  // namespace

std::array<std::uint8_t, 4> RgbaImage::pixel(int x, int y) const {
    // Byte offset is (y * width + x) * 4; pixel (1, 2) of a 64-wide image starts at byte 516.
    const auto at = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) * 4;
    return {pixels[at], pixels[at + 1], pixels[at + 2], pixels[at + 3]};
}

RgbaImage load_icon(const std::filesystem::path& file, int size) {
    start_image_library();
    try {
        vips::VImage image = vips::VImage::new_from_file(file.c_str());
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
        // An opaque alpha band is added so that every image ends with four bands.
        if (!image.has_alpha()) image = image.bandjoin_const({255});
        // Thumbnailing scales alpha-premultiplied, so transparent edges get no dark fringe.
        image = image.thumbnail_image(size, vips::VImage::option()
                                                ->set("height", size)
                                                ->set("size", VIPS_SIZE_FORCE));
        // Converts to 8 bits per band, so a 16-bit source file also fits RgbaImage.
        image = image.cast(VIPS_FORMAT_UCHAR);
        std::size_t bytes = 0;
        // libvips allocates the buffer for the caller, so it is released with g_free.
        std::unique_ptr<void, decltype(&g_free)> memory(image.write_to_memory(&bytes), &g_free);
        RgbaImage out{image.width(), image.height(), {}};
        const auto* data = static_cast<const std::uint8_t*>(memory.get());
        out.pixels.assign(data, data + bytes);
        // The shape is checked after copying, so a file that does not scale to exactly size x size
        // RGBA throws.
        if (out.width != size || out.height != size || image.bands() != 4 ||
            out.pixels.size() != static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4)
            throw RuntimeError("Cannot read the tray icon " + file.string() + ": unexpected image shape");
        return out;
    } catch (const vips::VError& e) {
        throw RuntimeError("Cannot read the tray icon " + file.string() + ": " + e.what());
    }
}

RgbaImage icon_with_dot(const RgbaImage& base, Rgb colour) {
    RgbaImage out = base;
    const double s = base.width;
    const double r = 0.2 * s;
    // c = s - 0.2s - 0.02s = 0.78s; at s = 64 that is 49.92.
    const double c = s - r - 0.02 * s;
    // White first with radius 0.25s, then the colour on top, leaving a white ring 0.05s wide (3.2
    // pixels at 64).
    fill_disc(out, c, r + 0.05 * s, {255, 255, 255, 255});
    fill_disc(out, c, r, {colour.r, colour.g, colour.b, 255});
    return out;
}

void save_png(const RgbaImage& image, const std::filesystem::path& file) {
    start_image_library();
    try {
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(image.pixels.data()),
                                      image.pixels.size(), image.width, image.height, 4,
                                      VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .pngsave(file.c_str());
    } catch (const vips::VError& e) {
        throw RuntimeError("Cannot write " + file.string() + ": " + e.what());
    }
}

}  // namespace image_server::desktop
