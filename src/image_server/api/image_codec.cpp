// Reference images through libvips: only the loaders of the formats people upload, the pixel
// limit checked on the header, pixels streamed from the loader through the shrink to the PNG
// encoder (shrinking on load where the format can), so memory stays near the size of the file.
// What a decode holds at once is estimated from the header and bounded: the rows the shrink and
// the conversions keep, and where a loader cannot stream (it decodes a whole frame, or a large
// part of one, before the first row comes out) that frame and the loader's own buffers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <vips/vips8>

#include "image_server/api/images.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/api/schemas.hpp"
#include "image_server/api/tiff_layout.hpp"
#include "image_server/core/errors.hpp"

namespace image_server::api {

namespace {

// Threads of one libvips pipeline. Decoding a PNG or JPEG runs on one thread anyway, and every
// further thread holds lines of its own: more would cost memory and gain no time.
constexpr int CODEC_THREADS = 2;

// Bytes of one pixel of `image` as its loader gives it.
double pixel_bytes(const vips::VImage& image) {
    return image.bands() * static_cast<double>(vips_format_sizeof(image.format()));
}

bool flag(const vips::VImage& image, const char* name) {
    int value = 0;
    return vips_image_get_typeof(image.get_image(), name) != 0 &&
           vips_image_get_int(image.get_image(), name, &value) == 0 && value != 0;
}

// What each loader of libvips 8.14 holds at once beyond a few rows, for an image whose header is
// `header` (opened at full size) when it decodes with `shrink`; 0 for the loaders that stream.
// A double: the product of hostile header fields must not wrap around.
//
// libpng reads an interlaced image whole into memory before the first row comes out.
double png_held(const vips::VImage& header, std::string_view, int) {
    return flag(header, "interlaced") ? double(header.width()) * header.height() * pixel_bytes(header) : 0;
}

// libjpeg keeps the DCT coefficients (16 bits a sample) of the whole image to decode a
// progressive (multi-scan) JPEG, whatever it shrinks by.
double jpeg_held(const vips::VImage& header, std::string_view, int) {
    return flag(header, "jpeg-multiscan") ? double(header.width()) * header.height() * header.bands() * 2 : 0;
}

// libwebp decodes the whole frame, at the scaled size, into RGBA.
double webp_held(const vips::VImage& header, std::string_view, int shrink) {
    return std::ceil(double(header.width()) / shrink) * std::ceil(double(header.height()) / shrink) * 4;
}

// The GIF decoder draws each frame on an RGBA canvas of the whole image.
double gif_held(const vips::VImage& header, std::string_view, int) {
    return double(header.width()) * header.height() * 4;
}

// The TIFF reader decodes a strip, or a row of tiles, in one piece and keeps two of them: for a
// single-strip image (of the layouts it cannot read by scanline) that is the whole frame. Its own
// buffers come on top: a plane, a strip to repack, the compressed data, a tile for each thread.
double tiff_held(const vips::VImage& header, std::string_view raw, int) {
    std::optional<TiffReadBand> band = tiff_read_band(raw);
    if (!band) {
        vips_error_clear();
        return 0;  // unreadable: the loader refuses it itself
    }
    return double(band->width) * double(band->rows) * double(band->bands_held) * pixel_bytes(header) +
           double(band->buffer_bytes) + double(CODEC_THREADS) * double(band->thread_bytes);
}

// Rows of the decoded width that the shrink and the conversions keep in their buffers at once.
// Measured with libvips 8.14 and two threads: up to about 1,800, with any loader, from a few
// hundred when the image is shrunk little; counted with a margin.
constexpr double CONVERSION_ROWS = 2048;

// What the shrink and the conversions of `loaded` (the image as its loader gives it) hold at
// once: rows of its width, in pixels of twice the bytes when it has alpha (premultiplied).
double conversion_held(const vips::VImage& loaded) {
    const double rows = std::min(double(loaded.height()), CONVERSION_ROWS);
    return rows * loaded.width() * pixel_bytes(loaded) * (loaded.has_alpha() ? 2 : 1);
}

// The loaders allowed to read uploads. Everything else libvips could detect (SVG, PDF, HEIF,
// JPEG 2000, ImageMagick and the rest) is refused: those run large outside libraries or read
// other files.
struct Loader {
    const char* class_name;  // what vips_foreign_find_load_buffer names
    const char* operation;   // the operation to run
    // How the loader shrinks while decoding: libjpeg by a whole factor ("shrink"), libwebp by a
    // scale; none for the others.
    enum class Shrink { none, factor, scale } shrink;
    bool palette;  // the format has only palette images
    double (*held)(const vips::VImage& header, std::string_view raw, int shrink);
};

constexpr Loader LOADERS[] = {
    {"VipsForeignLoadPngBuffer", "pngload_buffer", Loader::Shrink::none, false, png_held},
    {"VipsForeignLoadJpegBuffer", "jpegload_buffer", Loader::Shrink::factor, false, jpeg_held},
    {"VipsForeignLoadWebpBuffer", "webpload_buffer", Loader::Shrink::scale, false, webp_held},
    {"VipsForeignLoadNsgifBuffer", "gifload_buffer", Loader::Shrink::none, true, gif_held},
    {"VipsForeignLoadTiffBuffer", "tiffload_buffer", Loader::Shrink::none, false, tiff_held},
};

const Loader* find_loader(std::string_view raw) {
    const char* name = vips_foreign_find_load_buffer(raw.data(), raw.size());
    if (!name) {
        vips_error_clear();
        return nullptr;
    }
    for (const Loader& loader : LOADERS)
        if (std::string_view(name) == loader.class_name) return &loader;
    return nullptr;
}

// The first frame of `raw`, not yet decoded: pixels are read as the pipeline pulls them, top to
// bottom. Orientation tags stay unapplied (the loaders' default); damaged or truncated data is
// an error rather than grey rows.
vips::VImage open(std::string_view raw, const Loader& loader, int shrink) {
    vips::VImage image;
    VipsBlob* blob = vips_blob_new(nullptr, raw.data(), raw.size());  // borrows `raw`
    auto* options = vips::VImage::option()
                        ->set("buffer", blob)
                        ->set("out", &image)
                        ->set("access", VIPS_ACCESS_SEQUENTIAL)
                        ->set("fail_on", VIPS_FAIL_ON_ERROR);
    if (shrink > 1 && loader.shrink == Loader::Shrink::factor) options->set("shrink", shrink);
    if (shrink > 1 && loader.shrink == Loader::Shrink::scale) options->set("scale", 1.0 / shrink);
    vips_area_unref(VIPS_AREA(blob));
    vips::VImage::call(loader.operation, options);
    return image;
}

// The largest whole factor (1, 2, 4 or 8) the loader can shrink by while decoding that still
// leaves at least the target size.
int load_shrink(const Loader& loader, int width, int height, std::pair<int, int> target) {
    if (loader.shrink == Loader::Shrink::none) return 1;
    for (int factor : {8, 4, 2})
        if (width / factor >= target.first && height / factor >= target.second) return factor;
    return 1;
}

bool is_palette(const vips::VImage& image, const Loader& loader) {
    return loader.palette || vips_image_get_typeof(image.get_image(), "palette-bit-depth") != 0;
}

// 8-bit RGBA when the image has alpha or a palette, else 8-bit RGB. Colour spaces other than
// RGB (grey, CMYK with its embedded or a standard profile, Lab, 16-bit) are converted properly,
// not by dropping or copying bands.
vips::VImage to_rgb_or_rgba(vips::VImage image, bool rgba) {
    VipsInterpretation interpretation = vips_image_guess_interpretation(image.get_image());
    if (!vips_colourspace_issupported(image.get_image())) {
        // Bands without a colour meaning: the first one or three stand for grey or RGB.
        interpretation = image.bands() < 3 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    image = image.copy(vips::VImage::option()->set("interpretation", interpretation))
                .colourspace(VIPS_INTERPRETATION_sRGB);
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
    const int bands = rgba ? 4 : 3;
    if (image.bands() < bands) image = image.bandjoin_const({255});
    if (image.bands() > bands) image = image.extract_band(0, vips::VImage::option()->set("n", bands));
    return image;
}

vips::VImage lanczos(const vips::VImage& image, std::pair<int, int> target) {
    return image.resize(static_cast<double>(target.first) / image.width(),
                        vips::VImage::option()
                            ->set("vscale", static_cast<double>(target.second) / image.height())
                            ->set("kernel", VIPS_KERNEL_LANCZOS3));
}

// Lanczos to exactly `target`, in the image's own bands and format. Alpha is premultiplied
// meanwhile, so that transparent pixels lend no colour to their neighbours.
vips::VImage shrink_to(vips::VImage image, std::pair<int, int> target) {
    const VipsBandFormat format = image.format();
    if (!image.has_alpha()) {
        image = lanczos(image, target);
    } else if (format == VIPS_FORMAT_UCHAR) {
        // Premultiplied 8-bit pixels fit 16 bits exactly once scaled by 256: half the memory of
        // the floats that premultiply gives, in the lines the shrink keeps. unpremultiply caps
        // alpha at max_alpha, so alpha is scaled back on its own.
        const int colours = image.bands() - 1;
        vips::VImage shrunk = lanczos((image.premultiply() * 256).cast(VIPS_FORMAT_USHORT), target);
        vips::VImage colour = shrunk.unpremultiply(vips::VImage::option()->set("max_alpha", 255.0))
                                  .extract_band(0, vips::VImage::option()->set("n", colours));
        image = colour.bandjoin(shrunk.extract_band(colours) / 256).cast(format);
    } else {
        image = lanczos(image.premultiply(), target).unpremultiply().cast(format);
    }
    if (image.width() != target.first || image.height() != target.second)
        throw RuntimeError("The image could not be resized to " + std::to_string(target.first) + "x" +
                           std::to_string(target.second));
    return image;
}

std::string encode_png(const vips::VImage& image) {
    // Metadata stays behind: a colour profile of the upload no longer describes these pixels.
    VipsBlob* blob = image.pngsave_buffer(vips::VImage::option()->set("strip", true));
    std::size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string png(static_cast<const char*>(data), size);
    vips_area_unref(VIPS_AREA(blob));
    return png;
}

ApiError unreadable(const std::string& param) {
    return ApiError(400, param + " is not a readable image", "invalid_image", param);
}

std::string whole_megabytes(double bytes) {
    return std::to_string(static_cast<long long>(std::ceil(bytes / 1048576)));
}

ApiError too_large_to_decode(const std::string& param, double bytes) {
    return ApiError(400,
                    param + " is too large to decode: it would need " + whole_megabytes(bytes) +
                        " MB of memory at once, more than the " + whole_megabytes(DECODE_MEMORY_BUDGET) +
                        " MB allowed",
                    "invalid_image", param);
}

NormalizedImage normalize(std::string_view raw, const std::string& param) {
    const Loader* loader = find_loader(raw);
    if (!loader) throw unreadable(param);
    vips::VImage image = open(raw, *loader, 1);
    const int width = image.width(), height = image.height();
    if (static_cast<long long>(std::max(width, 1)) * std::max(height, 1) > 2 * DECOMPRESSION_BOMB_PIXELS)
        throw unreadable(param);
    const auto target = fit_within_max_side(width, height);
    const int shrink = load_shrink(*loader, width, height, target);
    const bool rgba = image.has_alpha() || is_palette(image, *loader);
    const double held = loader->held(image, raw, shrink);
    if (shrink > 1) image = open(raw, *loader, shrink);
    if (const double total = held + conversion_held(image); total > DECODE_MEMORY_BUDGET)
        throw too_large_to_decode(param, total);
    // Shrinking comes before the conversion to RGB: a grey or palette image then gives the same
    // pixels, and every other converts far fewer of them.
    if (target != std::pair{image.width(), image.height()}) image = shrink_to(image, target);
    image = to_rgb_or_rgba(image, rgba);
    return NormalizedImage{encode_png(image), target.first, target.second};
}

}  // namespace

void init_image_codec() {
    static const bool started = [] {
        if (VIPS_INIT("image-server") != 0) {
            std::string reason = vips_error_buffer();
            vips_error_clear();
            throw RuntimeError("The image library could not start: " + reason);
        }
        unsigned cores = std::thread::hardware_concurrency();
        vips_concurrency_set(static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(CODEC_THREADS))));
        // Every request brings new bytes: cached operations would only hold their memory.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        vips_block_untrusted_set(TRUE);
        return true;
    }();
    (void)started;
}

NormalizedImage normalize_image(std::string_view raw, const std::string& param) {
    if (raw.size() > MAX_UPLOAD_BYTES)
        throw ApiError(413, param + " is larger than " + std::to_string(MAX_UPLOAD_BYTES / 1048576) + " MB",
                       "image_too_large", param);
    init_image_codec();
#ifdef IMAGE_SERVER_TEST_SEAMS
    // Tests stand for a slow decode with a pause of this many milliseconds.
    if (const char* pause = std::getenv("IMAGE_SERVER_TEST_NORMALIZE_PAUSE_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(pause)));
#endif
    try {
        return normalize(raw, param);
    } catch (const vips::VError&) {
        vips_error_clear();
        throw unreadable(param);
    }
}

}  // namespace image_server::api
