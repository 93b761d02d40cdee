// How a TIFF upload's first page is laid out, read from its directory with libtiff: enough to
// know how many rows of pixels the image library must decode at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace image_server::api {

// What the TIFF reader holds at once while it reads a first page in sequence. Pixels are decoded
// a band at a time: `width` pixels (the image width, rounded up to whole tiles) by `rows`, of
// which its cache keeps `bands_held` at once, in the image library's own pixels. Besides, in the
// file's layout: `buffer_bytes` of the reader's own buffers (one plane of a strip for images in
// planes, a whole strip to repack pixels from, the largest compressed strip or tile as read) and
// `thread_bytes` for each decoding thread (a tile to unpack from).
struct TiffReadBand {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    std::uint64_t bands_held = 1;
    std::uint64_t buffer_bytes = 0;
    std::uint64_t thread_bytes = 0;
};

// How libvips 8.14 reads the first page of `raw`: strips of up to 128 rows whole, taller ones a
// scanline at a time, except planar and YCbCr strips, which it decodes whole (a single-strip
// image of those: the whole frame), each plane through a buffer of its own; the layouts it cannot
// copy as they are (grey, palette, CIELAB, LogLuv, YCbCr) through a strip buffer; tiled images
// two rows of tiles. None when libtiff cannot read the directory (the image library then refuses
// the upload itself). Thread-safe.
std::optional<TiffReadBand> tiff_read_band(std::string_view raw);

}  // namespace image_server::api
