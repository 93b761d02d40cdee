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

}  // namespace

std::optional<TiffReadBand> tiff_read_band(std::string_view raw) {
    MemoryFile file{raw};
    // As libvips opens it: no memory mapping, large uncompressed strips chopped into small ones.
    std::unique_ptr<TIFF, decltype(&TIFFClose)> tiff(
        TIFFClientOpen("upload", "rmC", &file, read_proc, write_proc, seek_proc, close_proc,
                       size_proc, map_proc, unmap_proc),
        &TIFFClose);
    if (!tiff) return std::nullopt;
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
        return std::nullopt;
    if (TIFFIsTiled(tiff.get())) {
        std::uint32_t tile_width = 0, tile_height = 0;
        if (!TIFFGetField(tiff.get(), TIFFTAG_TILEWIDTH, &tile_width) ||
            !TIFFGetField(tiff.get(), TIFFTAG_TILELENGTH, &tile_height) || tile_width == 0 ||
            tile_height == 0)
            return std::nullopt;
        const std::uint64_t across = (std::uint64_t{width} + tile_width - 1) / tile_width;
        const std::uint64_t down = (std::uint64_t{height} + tile_height - 1) / tile_height;
        return TiffReadBand{across * tile_width, std::min<std::uint64_t>(down, 2) * tile_height};
    }
    std::uint32_t rows_per_strip = 0;
    std::uint16_t planar = PLANARCONFIG_CONTIG, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    rows_per_strip = std::clamp(rows_per_strip, std::uint32_t{1}, height);
    const bool by_scanline = rows_per_strip > SCANLINE_READ_ROWS && planar != PLANARCONFIG_SEPARATE &&
                             photometric != PHOTOMETRIC_YCBCR;
    return TiffReadBand{width, by_scanline ? 1u : rows_per_strip};
}

}  // namespace image_server::api
