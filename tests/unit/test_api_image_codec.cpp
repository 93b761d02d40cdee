// Reference images brought to PNG: formats, modes, the exact fitted size, the limits, and what is
// refused. The fixtures are made here with libvips, libtiff and by hand.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <tiffio.h>

#include <algorithm>
#include <thread>

#include <vips/vips8>

#include "image_server/api/images.hpp"
#include "image_server/api/request_rules.hpp"
#include "image_server/core/errors.hpp"
#include "test_helpers.hpp"
#include "test_png.hpp"
#include "test_vips.hpp"

using image_server::ApiError;
using namespace image_server::api;
using vips::VImage;

namespace {

class ImageCodec : public ::testing::Test {
protected:
    static void SetUpTestSuite() { init_image_codec(); }
};

std::string encode(const VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    return test_support::vips_encode(image, suffix, options);
}

// A `width` x `height` image of one colour, with the bands, format and meaning of `pixel`.
VImage solid(int width, int height, const std::vector<double>& pixel,
             VipsInterpretation interpretation = VIPS_INTERPRETATION_sRGB, VipsBandFormat format = VIPS_FORMAT_UCHAR) {
    VImage black = VImage::black(width, height, VImage::option()->set("bands", static_cast<int>(pixel.size())));
    return (black + pixel).cast(format).copy(VImage::option()->set("interpretation", interpretation));
}

// Red in the left half, blue in the right half: shows which way round the result is.
VImage halves(int width, int height) {
    VImage left = VImage::xyz(width, height)[0] < width / 2;
    return left.ifthenelse(std::vector<double>{255, 0, 0}, std::vector<double>{0, 0, 255})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// The normalised PNG read back, pixels in memory.
VImage decoded(const NormalizedImage& image) {
    EXPECT_EQ(image.png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    VImage png = VImage::new_from_buffer(image.png, "").copy_memory();
    EXPECT_EQ(png.width(), image.width);
    EXPECT_EQ(png.height(), image.height);
    EXPECT_EQ(png.format(), VIPS_FORMAT_UCHAR);
    return png;
}

void expect_pixel(const VImage& image, int x, int y, const std::vector<double>& expected, double tolerance,
                  const std::string& what) {
    std::vector<double> pixel = image.getpoint(x, y);
    ASSERT_EQ(pixel.size(), expected.size()) << what;
    for (std::size_t i = 0; i < pixel.size(); ++i)
        EXPECT_NEAR(pixel[i], expected[i], tolerance) << what << " band " << i << " at " << x << "," << y;
}

ApiError refusal_of(std::string_view raw, const std::string& param) {
    try {
        normalize_image(raw, param);
    } catch (const ApiError& e) {
        return e;
    }
    ADD_FAILURE() << "no refusal";
    return ApiError(0, "", "");
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void put_le16(std::string& bytes, std::size_t at, int value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
}

void put_be16(std::string& bytes, std::size_t at, int value) {
    bytes.at(at) = static_cast<char>(value >> 8);
    bytes.at(at + 1) = static_cast<char>(value & 0xFF);
}

// A GIF whose screen and only frame are `width` x `height`, with the data of a single pixel:
// its decoder draws the whole frame all the same.
std::string gif_of_size(int width, int height) {
    std::string gif = encode(solid(1, 1, {10, 200, 30}), ".gif");
    put_le16(gif, 6, width);  // the logical screen
    put_le16(gif, 8, height);
    const std::size_t frame = gif.find(std::string("\x2c\0\0\0\0", 5));  // at 0,0
    put_le16(gif, frame + 5, width);
    put_le16(gif, frame + 7, height);
    return gif;
}

// A progressive JPEG whose frame header claims `width` x `height`, with the scans of 16 x 16.
std::string progressive_jpeg_of_size(int width, int height) {
    std::string jpeg = encode(solid(16, 16, {10, 200, 30}), ".jpg", VImage::option()->set("interlace", true));
    const std::size_t frame = jpeg.find("\xff\xc2");
    put_be16(jpeg, frame + 5, height);
    put_be16(jpeg, frame + 7, width);
    return jpeg;
}

// Opens a TIFF of `width` x `height` at `path` for pieces of deflated zeros: 16-bit RGBA, or 8-bit
// RGB when `rgb8`; its bands side by side or each in a plane of its own.
TIFF* open_flat_tiff(const std::string& path, int width, int height, bool planar, bool rgb8) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, rgb8 ? 3 : 4);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, rgb8 ? 8 : 16);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    const std::uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
    if (!rgb8) TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    return tiff;
}

// A TIFF of zeros in deflated strips (`strips` of them down the image): 16-bit RGBA, or 8-bit
// RGB when `rgb8`; its bands side by side or each in a plane of its own.
std::string flat_tiff(int width, int height, bool planar, bool rgb8 = false, int strips = 1) {
    const int samples = rgb8 ? 3 : 4;
    const int bytes_per_sample = rgb8 ? 1 : 2;
    const int rows_per_strip = (height + strips - 1) / strips;
    test_support::TempDir dir;
    const std::string path = (dir / "strip.tif").string();
    TIFF* tiff = open_flat_tiff(path, width, height, planar, rgb8);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(rows_per_strip));
    std::uint32_t strip = 0;
    for (int plane = 0; plane < (planar ? samples : 1); ++plane)
        for (int top = 0; top < height; top += rows_per_strip) {
            const std::uint64_t pixels = static_cast<std::uint64_t>(width) * std::min(rows_per_strip, height - top);
            std::string data = test_support::zlib_of_zeros(pixels * bytes_per_sample * (planar ? 1 : samples));
            TIFFWriteRawStrip(tiff, strip++, data.data(), static_cast<tmsize_t>(data.size()));
        }
    TIFFClose(tiff);
    return test_support::read_file(path);
}

// A 16-bit RGBA TIFF of zeros in deflated square tiles of `tile` pixels a side, its bands side by
// side.
std::string flat_tiled_tiff(int width, int height, int tile) {
    test_support::TempDir dir;
    const std::string path = (dir / "tiles.tif").string();
    TIFF* tiff = open_flat_tiff(path, width, height, false, false);
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, static_cast<std::uint32_t>(tile));
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, static_cast<std::uint32_t>(tile));
    // Every tile is whole, those over the edges too.
    const std::string data = test_support::zlib_of_zeros(std::uint64_t{8} * tile * tile);
    for (std::uint32_t i = 0; i < TIFFNumberOfTiles(tiff); ++i)
        TIFFWriteRawTile(tiff, i, const_cast<char*>(data.data()), static_cast<tmsize_t>(data.size()));
    TIFFClose(tiff);
    return test_support::read_file(path);
}

}  // namespace

TEST_F(ImageCodec, ModesBecomeRgbOrRgba) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<double> pixel;  // of the result
        double tolerance;
    };
    const VImage rgb = solid(12, 8, {10, 200, 30});
    const Case cases[] = {
        {"RGB PNG", encode(rgb, ".png"), {10, 200, 30}, 0},
        // A palette image becomes RGBA even without a transparent entry.
        {"palette PNG", encode(rgb, ".png", VImage::option()->set("palette", true)), {10, 200, 30, 255}, 2},
        {"RGBA PNG", encode(solid(12, 8, {200, 100, 50, 128}), ".png"), {200, 100, 50, 128}, 0},
        {"grey PNG", encode(solid(12, 8, {90}, VIPS_INTERPRETATION_B_W), ".png"), {90, 90, 90}, 0},
        {"grey and alpha PNG", encode(solid(12, 8, {100, 50}, VIPS_INTERPRETATION_B_W), ".png"), {100, 100, 100, 50}, 0},
        {"16-bit grey and alpha PNG",
         encode(solid(12, 8, {0x8080, 0x4000}, VIPS_INTERPRETATION_GREY16, VIPS_FORMAT_USHORT), ".png"),
         {128, 128, 128, 64}, 0},
        {"16-bit RGB PNG", encode(solid(12, 8, {0xFFFF, 0x8080, 0}, VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT), ".png"),
         {255, 128, 0}, 0},
        {"grey JPEG", encode(solid(12, 8, {90}, VIPS_INTERPRETATION_B_W), ".jpg"), {90, 90, 90}, 2},
        {"RGB JPEG", encode(rgb, ".jpg"), {10, 200, 30}, 4},
        // Cyan ink: a colour conversion gives a light blue; taking the ink amounts as red, green
        // and blue would give red.
        {"CMYK JPEG", encode(solid(12, 8, {255, 0, 0, 0}, VIPS_INTERPRETATION_CMYK), ".jpg"), {0, 157, 228}, 25},
        {"CMYK TIFF", encode(solid(12, 8, {255, 0, 0, 0}, VIPS_INTERPRETATION_CMYK), ".tif"), {0, 157, 228}, 25},
        {"RGB TIFF", encode(rgb, ".tif"), {10, 200, 30}, 0},
        {"RGBA TIFF", encode(solid(12, 8, {200, 100, 50, 128}), ".tif"), {200, 100, 50, 128}, 0},
        {"lossless WebP", encode(rgb, ".webp", VImage::option()->set("lossless", true)), {10, 200, 30}, 0},
        {"WebP with alpha", encode(solid(12, 8, {200, 100, 50, 128}), ".webp", VImage::option()->set("lossless", true)),
         {200, 100, 50, 128}, 0},
        {"GIF", encode(rgb, ".gif"), {10, 200, 30, 255}, 2},
    };
    for (const auto& c : cases) {
        auto normalized = normalize_image(c.bytes, "image[0]");
        EXPECT_EQ(normalized.width, 12) << c.what;
        EXPECT_EQ(normalized.height, 8) << c.what;
        VImage png = decoded(normalized);
        EXPECT_EQ(png.bands(), static_cast<int>(c.pixel.size())) << c.what;
        if (png.bands() == static_cast<int>(c.pixel.size())) expect_pixel(png, 5, 4, c.pixel, c.tolerance, c.what);
    }
}

TEST_F(ImageCodec, LargeImagesShrinkToTheExactFittedSize) {
    struct Case {
        const char* what;
        std::string bytes;
        int width, height;
    };
    // JPEG and WebP shrink while decoding; PNG does not.
    const Case cases[] = {
        {"3000x1000 PNG", encode(halves(3000, 1000), ".png"), 2048, 683},
        {"1000x3000 PNG", encode(halves(1000, 3000), ".png"), 683, 2048},
        {"5000x3000 JPEG", encode(halves(5000, 3000), ".jpg"), 2048, 1229},
        {"5000x3000 WebP", encode(halves(5000, 3000), ".webp"), 2048, 1229},
        {"12000x8000 JPEG", encode(halves(12000, 8000), ".jpg"), 2048, 1365},
        {"2049x10 PNG", encode(halves(2049, 10), ".png"), 2048, 10},
        {"2048x2049 PNG", encode(halves(2048, 2049), ".png"), 2047, 2048},
        {"3000x3000 TIFF", encode(halves(3000, 3000), ".tif", VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)), 2048, 2048},
    };
    for (const auto& c : cases) {
        auto normalized = normalize_image(c.bytes, "image[0]");
        EXPECT_EQ(normalized.width, c.width) << c.what;
        EXPECT_EQ(normalized.height, c.height) << c.what;
        VImage png = decoded(normalized);
        const int bands = png.bands();
        std::vector<double> red{255, 0, 0}, blue{0, 0, 255};
        if (bands == 4) red.push_back(255), blue.push_back(255);
        expect_pixel(png, 2, c.height / 2, red, 6, c.what);
        expect_pixel(png, c.width - 3, c.height / 2, blue, 6, c.what);
    }
    // Even colours with alpha come through the shrink unchanged, in 8 and 16 bits.
    const std::tuple<const char*, VImage, std::vector<double>> even[] = {
        {"grey and alpha", solid(4096, 64, {100, 50}, VIPS_INTERPRETATION_B_W), {100, 100, 100, 50}},
        {"RGBA", solid(4096, 64, {200, 100, 50, 128}), {200, 100, 50, 128}},
        {"16-bit grey and alpha", solid(4096, 64, {0x8080, 0x4000}, VIPS_INTERPRETATION_GREY16, VIPS_FORMAT_USHORT),
         {128, 128, 128, 64}},
        {"16-bit RGBA", solid(4096, 64, {0xFFFF, 0x8080, 0, 0x4000}, VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT),
         {255, 128, 0, 64}},
    };
    for (const auto& [what, image, pixel] : even) {
        auto normalized = normalize_image(encode(image, ".png"), "image[0]");
        ASSERT_EQ(std::pair(normalized.width, normalized.height), std::pair(2048, 32)) << what;
        expect_pixel(decoded(normalized), 1000, 16, pixel, 1, what);
    }
    // Transparent pixels lend no colour to their neighbours.
    VImage rgba = halves(4096, 1000).bandjoin(solid(4096, 1000, {0}, VIPS_INTERPRETATION_B_W));
    rgba = (VImage::xyz(4096, 1000)[0] < 2048).ifthenelse(rgba, solid(4096, 1000, {0, 0, 255, 255}));
    auto normalized = normalize_image(encode(rgba, ".png"), "image[0]");
    ASSERT_EQ(std::pair(normalized.width, normalized.height), std::pair(2048, 500));
    VImage png = decoded(normalized);
    EXPECT_EQ(png.getpoint(10, 250).at(3), 0);
    // The first column of the opaque half: partly covered by transparent pixels, still blue.
    std::vector<double> beside = png.getpoint(1024, 250);
    expect_pixel(png.extract_band(0, VImage::option()->set("n", 3)), 1024, 250, {0, 0, 255}, 2,
                 "next to the transparent half");
    EXPECT_GT(beside.at(3), 64);
    EXPECT_LT(beside.at(3), 250);
}

TEST(FitWithinMaxSide, LongerSideMaxAndTheClosestRatio) {
    const std::tuple<int, int, int, int> table[] = {
        {3000, 1000, 2048, 683},
        {1000, 3000, 683, 2048},
        {5000, 3000, 2048, 1229},
        {12000, 8000, 2048, 1365},
        {4096, 4096, 2048, 2048},
        {2048, 2048, 2048, 2048},  // fits: unchanged, never enlarged
        {100, 50, 100, 50},
        {2048, 2049, 2047, 2048},
        {2049, 10, 2048, 10},
        {3072, 2, 2048, 1},    // 1 and 2 give ratios equally close: the smaller
        {3, 4096, 1, 2048},    // the same on the other side
        {10240, 7, 2048, 2},   // 1.4 is nearer to 1, but 2 gives the closer ratio
        {100000, 1, 2048, 1},  // at least 1
        {1, 100000, 1, 2048},
    };
    for (const auto& [w, h, width, height] : table)
        EXPECT_EQ(fit_within_max_side(w, h), std::pair(width, height)) << w << "x" << h;
}

TEST_F(ImageCodec, RefusesWhatItCannotRead) {
    const std::string png = encode(halves(64, 64), ".png");
    const std::string jpeg = encode(halves(64, 64), ".jpg");
    std::string damaged_png = png;
    for (std::size_t i = damaged_png.size() / 2; i < damaged_png.size() / 2 + 16; ++i) damaged_png[i] ^= 0x5A;
    const std::string bmp_header =
        std::string("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\x02\0\0\0\x01\0\x18\0\0\0\0\0\x10\0\0\0", 38) +
        std::string(16, '\0');
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"text", "just some words, not an image"},
        {"SVG", R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="10" height="10"/></svg>)"},
        {"PDF", "%PDF-1.4\n1 0 obj <</Type /Catalog /Pages 2 0 R>> endobj\n"
                "2 0 obj <</Type /Pages /Kids [3 0 R] /Count 1>> endobj\n"
                "3 0 obj <</Type /Page /Parent 2 0 R /MediaBox [0 0 10 10]>> endobj\n"
                "trailer <</Root 1 0 R>>\n%%EOF\n"},
        {"AVIF", encode(halves(16, 16), ".avif")},
        {"BMP", bmp_header + std::string(16, '\0')},
        {"truncated PNG", png.substr(0, png.size() / 2)},
        {"damaged PNG", damaged_png},
        {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2)},
        {"header of 20000x10000 without data", test_support::png_header(20000, 10000)},
        // A real image one row over the pixel limit: refused before it is decoded.
        {"13400x13355 PNG", encode(VImage::black(13400, 13355), ".png", VImage::option()->set("bitdepth", 1))},
    };
    for (const auto& [what, bytes] : cases) {
        ApiError e = refusal_of(bytes, "image[2]");
        EXPECT_EQ(e.status(), 400) << what;
        EXPECT_EQ(e.code(), "invalid_image") << what;
        EXPECT_EQ(e.message(), "image[2] is not a readable image") << what;
        EXPECT_EQ(e.param(), "image[2]") << what;
    }
}

TEST_F(ImageCodec, HugeHeaderIsRefusedWithoutLargeMemory) {
    const std::string header = test_support::png_header(20000, 10000);
    const long before = peak_rss_kib();
    EXPECT_EQ(refusal_of(header, "images.0").message(), "images.0 is not a readable image");
    // Decoding would have needed 600 MB for the pixels.
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

// Most loaders stream rows from the file through the shrink. Those that decode a whole frame
// first, or a strip or a row of tiles of it, are refused, before they decode, when that frame, the
// loader's own buffers and the rows the shrink keeps would take more than the budget; the
// streaming layouts of the same size are not, nor a frame whose decode fits.
TEST_F(ImageCodec, ImagesThatCannotStreamAreRefusedBeforeTheyTakeTooMuchMemory) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* megabytes;  // of the refusal; none: normalised
    };
    const Case refused[] = {
        {"interlaced 16-bit RGBA PNG", test_support::flat_png(8400, 8400, 16, 6, true), "801"},
        // 484 MB of pixels, and the rows of the shrink.
        {"interlaced 8-bit RGB PNG of 13000x13000", test_support::flat_png(13000, 13000, 8, 2, true), "560"},
        {"16-bit RGBA TIFF in planes, one strip", flat_tiff(8400, 8400, true), "936"},
        // 412 MB of pixels, and a plane of them read apart.
        {"8-bit RGB TIFF in planes, one strip, 12000x12000", flat_tiff(12000, 12000, true, true), "620"},
        // Two strips of half the image each, both kept.
        {"8-bit RGB TIFF in planes, two strips, 13000x13000", flat_tiff(13000, 13000, true, true, 2), "641"},
        // Two rows of four tiles (256 MiB), a tile for each of the two decoding threads (64 MiB)
        // and the rows of the shrink (208 MiB): with one tile less it would fit.
        {"16-bit RGBA TIFF in tiles of 2048, 6656x6656", flat_tiled_tiff(6656, 6656, 2048), "529"},
        {"GIF of 12000x12000 (62 bytes)", gif_of_size(12000, 12000), "737"},
        {"progressive JPEG of 10000x10000", progressive_jpeg_of_size(10000, 10000), "587"},
    };
    const Case accepted[] = {
        {"the PNG not interlaced", test_support::flat_png(8400, 8400, 16, 6, false), nullptr},
        {"the TIFF with its bands side by side", flat_tiff(8400, 8400, false), nullptr},
        {"8-bit RGB TIFF in planes, one strip, 10500x10500", flat_tiff(10500, 10500, true, true), nullptr},
        // Two rows of seven smaller tiles: 336 MiB in all.
        {"the tiled TIFF in tiles of 1024", flat_tiled_tiff(6656, 6656, 1024), nullptr},
    };
    const long before = peak_rss_kib();
    for (const Case& c : refused) {
        ApiError e = refusal_of(c.bytes, "image[1]");
        EXPECT_EQ(e.status(), 400) << c.what;
        EXPECT_EQ(e.code(), "invalid_image") << c.what;
        EXPECT_EQ(e.message(), std::string("image[1] is too large to decode: it would need ") + c.megabytes +
                                   " MB of memory at once, more than the 512 MB allowed")
            << c.what;
        EXPECT_EQ(e.param(), "image[1]") << c.what;
    }
    // Any of them decoded would have taken more than 512 MB.
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
    for (const Case& c : accepted) {
        auto normalized = normalize_image(c.bytes, "image[0]");
        EXPECT_EQ(std::pair(normalized.width, normalized.height), std::pair(2048, 2048)) << c.what;
    }
}

TEST_F(ImageCodec, UploadLimitCountsTheEncodedBytes) {
    // Bytes after the end of a PNG are not read, so padding makes a readable file of any size.
    std::string upload = encode(halves(64, 32), ".png");
    upload.resize(MAX_UPLOAD_BYTES, '\0');
    auto normalized = normalize_image(upload, "image[1]");
    EXPECT_EQ(std::pair(normalized.width, normalized.height), std::pair(64, 32));

    upload.push_back('\0');
    ApiError e = refusal_of(upload, "image[1]");
    EXPECT_EQ(e.status(), 413);
    EXPECT_EQ(e.code(), "image_too_large");
    EXPECT_EQ(e.message(), "image[1] is larger than 25 MB");
    EXPECT_EQ(e.param(), "image[1]");
    EXPECT_EQ(refusal_of(std::string(MAX_UPLOAD_BYTES + 1, 'x'), "images.0").message(),
              "images.0 is larger than 25 MB");
}

TEST_F(ImageCodec, AnimationGivesItsFirstFrame) {
    // Two 10x10 frames stacked: red over blue.
    VImage frames = solid(10, 10, {255, 0, 0}).join(solid(10, 10, {0, 0, 255}), VIPS_DIRECTION_VERTICAL);
    frames.set("page-height", 10);
    const std::pair<const char*, std::string> cases[] = {
        {"GIF", encode(frames, ".gif")},
        {"WebP", encode(frames, ".webp", VImage::option()->set("lossless", true))},
    };
    for (const auto& [what, bytes] : cases) {
        auto normalized = normalize_image(bytes, "image[0]");
        EXPECT_EQ(std::pair(normalized.width, normalized.height), std::pair(10, 10)) << what;
        VImage png = decoded(normalized);
        std::vector<double> red{255, 0, 0};
        if (png.bands() == 4) red.push_back(255);
        expect_pixel(png, 5, 5, red, 2, what);
    }
}

TEST_F(ImageCodec, OrientationTagIsNotApplied) {
    VImage photo = halves(40, 20).copy();
    photo.set("orientation", 6);  // "rotate 90° clockwise to display"
    for (const char* suffix : {".jpg", ".tif"}) {
        auto normalized = normalize_image(encode(photo, suffix), "image[0]");
        EXPECT_EQ(std::pair(normalized.width, normalized.height), std::pair(40, 20)) << suffix;
        VImage png = decoded(normalized);
        expect_pixel(png, 2, 10, {255, 0, 0}, 4, suffix);
        expect_pixel(png, 37, 10, {0, 0, 255}, 4, suffix);
    }
}

TEST_F(ImageCodec, ThreadsNormaliseAtTheSameTime) {
    const std::string upload = encode(halves(3000, 1000), ".png");
    const std::string expected = normalize_image(upload, "image[0]").png;
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results) threads.emplace_back([&] { result = normalize_image(upload, "image[0]").png; });
    for (auto& t : threads) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}
