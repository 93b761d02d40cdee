#include "image_server/api/tiff_layout.hpp"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace image_server::api {

namespace {

// The upload as the file libtiff reads, through its client procedures.
struct MemoryFile {
    std::string_view bytes;
    std::uint64_t position = 0;
};

tsize_t read_proc(thandle_t handle, tdata_t data, tsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->position >= file->bytes.size()) return 0;
    const std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(size),
                                                        file->bytes.size() - file->position);
    std::memcpy(data, file->bytes.data() + file->position, count);
    file->position += count;
    return static_cast<tsize_t>(count);
}

tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return -1; }

toff_t seek_proc(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = file->position;
    else if (whence == SEEK_END) base = file->bytes.size();
    // Offsets come as unsigned values; a step back arrives wrapped around, so the sum wraps too.
    file->position = base + offset;
    return file->position;
}

int close_proc(thandle_t) { return 0; }

toff_t size_proc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->bytes.size(); }

int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }

void unmap_proc(thandle_t, tdata_t, toff_t) {}

// Strips taller than this are read a scanline at a time (libvips' own threshold).
constexpr std::uint32_t SCANLINE_READ_ROWS = 128;

// Bytes libtiff keeps for each strip or tile: its offset and its length.
constexpr std::uint64_t PIECE_TABLE_ENTRY = 16;

}  // namespace

std::optional<TiffReadBand> tiff_read_band(std::string_view raw) {
    MemoryFile file{raw};
    // As libvips opens it: no memory mapping, large uncompressed strips chopped into small ones.
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(
        TIFFClientOpen("upload", "rmC", &file, read_proc, write_proc, seek_proc, close_proc,
                       size_proc, map_proc, unmap_proc),
        &TIFFClose);
    if (!tiff) return std::nullopt;
    TIFF* t = tiff.get();
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0)
        return std::nullopt;
    std::uint16_t planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
    std::uint16_t samples = 1, bits = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    // libvips has libjpeg expand YCbCr to RGB, which sizes strips and scanlines as RGB.
    if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    const bool separate = planar == PLANARCONFIG_SEPARATE;

    TiffReadBand band;
    // The largest piece of compressed data libtiff reads at once, and its table of pieces.
    const std::uint32_t pieces = TIFFIsTiled(t) ? TIFFNumberOfTiles(t) : TIFFNumberOfStrips(t);
    std::uint64_t largest = 0;
    for (std::uint32_t i = 0; i < pieces; ++i) largest = std::max(largest, TIFFGetStrileByteCount(t, i));
    band.buffer_bytes = std::min<std::uint64_t>(largest, raw.size()) + std::uint64_t{pieces} * PIECE_TABLE_ENTRY;

    if (TIFFIsTiled(t)) {
        std::uint32_t tile_width = 0, tile_height = 0;
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tile_width) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &tile_height) ||
            tile_width == 0 || tile_height == 0)
            return std::nullopt;
        const std::uint64_t across = (std::uint64_t{width} + tile_width - 1) / tile_width;
        const std::uint64_t down = (std::uint64_t{height} + tile_height - 1) / tile_height;
        band.width = across * tile_width;
        band.rows = tile_height;
        band.bands_held = std::min<std::uint64_t>(down, 2);
        band.thread_bytes = TIFFTileSize64(t);
        return band;
    }
    std::uint32_t rows_per_strip = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp(rows_per_strip, std::uint32_t{1}, height);
    const bool by_scanline = rows_per_strip > SCANLINE_READ_ROWS && !separate && photometric != PHOTOMETRIC_YCBCR;
    band.width = width;
    band.rows = by_scanline ? 1 : rows_per_strip;
    band.bands_held = std::min<std::uint64_t>((height + band.rows - 1) / band.rows, 2);
    // A read in the file's layout: one plane of it for images in planes.
    const std::uint64_t read_size = by_scanline ? TIFFScanlineSize64(t) : TIFFVStripSize64(t, rows_per_strip);
    if (separate) band.buffer_bytes += read_size;
    // Only the layouts whose samples are the image library's pixels are read straight into its
    // cache; the others are read whole, all planes together, and repacked.
    const bool repacked = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK ||
                          photometric == PHOTOMETRIC_PALETTE || photometric == PHOTOMETRIC_LOGLUV ||
                          photometric == PHOTOMETRIC_YCBCR ||
                          (photometric == PHOTOMETRIC_CIELAB && (bits == 8 || bits == 16));
    if (repacked) band.buffer_bytes += read_size * (separate ? samples : 1);
    return band;
}

}  // namespace image_server::api
