// How a TIFF upload's first page is laid out, read from its directory with libtiff: enough to
// know how many rows of pixels the image library must decode at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace image_server::api {

// A band of the image decoded in one piece: `width` pixels (the image width, rounded up to whole
// tiles) by `rows`.
struct TiffReadBand {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
};

// The largest band libvips 8.14 holds while it reads the first page of `raw` in sequence:
// strips of up to 128 rows whole, taller ones a scanline at a time, except planar and YCbCr
// strips, which it decodes whole (a single-strip image of those: the whole frame); tiled images
// two rows of tiles. None when libtiff cannot read the directory (the image library then refuses
// the upload itself). Thread-safe.
std::optional<TiffReadBand> tiff_read_band(std::string_view raw);

}  // namespace image_server::api
