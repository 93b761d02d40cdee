/*
 * Builds PNG and zlib byte strings for tests without an image library. Chunks get big-endian
 * lengths and a table-driven CRC over type and data. make_png stores its pixels uncompressed in
 * stored deflate blocks. flat_png and zlib_of_zeros produce all-zero image data from repeated zlib
 * deflate output, so huge decoded sizes stay cheap to make. pad_png and png_size edit or read the
 * bytes of an existing PNG.
 */
#include "test_png.hpp"

#include <zlib.h>

#include <array>
#include <span>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) c = crc_table()[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(const std::string& bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : bytes) {
        // Both sums are reduced at every byte, so neither can overflow 32 bits.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::string typed = std::string(type, 4) + data;
    // The CRC covers type and data but not the length; a chunk with no data, like the end chunk,
    // takes 12 bytes.
    out += typed;
    put_be32(out, crc32(typed));
}

// A zlib stream of `raw` in stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw) {
    std::string out("\x78\x01", 2);
    size_t pos = 0;
    do {
        // Example: 70000 raw bytes become a 65535-byte block and a final 4465-byte one. Empty
        // input still makes one empty final block, since the do loop runs once.
        size_t len = std::min<size_t>(raw.size() - pos, 65535);
        bool last = pos + len == raw.size();
        out.push_back(last ? 1 : 0);
        out.push_back(static_cast<char>(len & 0xFF));
        out.push_back(static_cast<char>(len >> 8));
        // The length is little-endian, followed by its ones' complement.
        out.push_back(static_cast<char>(~len & 0xFF));
        out.push_back(static_cast<char>((~len >> 8) & 0xFF));
        out.append(raw, pos, len);
        pos += len;
    } while (pos < raw.size());
    put_be32(out, adler32(raw));
    return out;
}

// Raw deflate data of `count` zero bytes, ended by `flush`: Z_FULL_FLUSH leaves it byte-aligned
// and independent of what comes before, so that copies of it may follow each other.
std::string deflate_zeros(std::size_t count, int flush) {
    z_stream z{};
    // Negative window bits give raw deflate with no zlib header or trailer, since zlib_of_zeros
    // writes those once around several pieces.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<unsigned char> zeros(count, 0);
    std::string out;
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(count);
    int rc = Z_OK;
    do {
        unsigned char buffer[16384];
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        rc = deflate(&z, flush);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    deflateEnd(&z);
    return out;
}

int channels_of(int colour_type) {
    switch (colour_type) {
    case 0: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: throw std::invalid_argument("flat_png takes colour types 0, 2, 4 and 6");
    }
}

}  // namespace

std::string zlib_of_zeros(std::uint64_t count) {
    // Deflating a gigabyte of zeros takes seconds; copies of one deflated mebibyte take none.
    constexpr std::size_t PIECE = std::size_t{1} << 20;
    const std::string piece = deflate_zeros(PIECE, Z_FULL_FLUSH);
    std::string out("\x78\x01", 2);
    // Example: 3 MiB plus 5 zero bytes (3145733) gives three copies of the piece and then a
    // finished stream of 5 zeros, with the second sum 3145733 mod 65521 = 725. An exact multiple
    // ends with a finished empty stream, which still closes the data.
    for (std::uint64_t left = count; left >= PIECE; left -= PIECE) out += piece;
    out += deflate_zeros(static_cast<std::size_t>(count % PIECE), Z_FINISH);
    // Adler-32 of zeros: the sum of the bytes stays 1, the sum of the sums counts them.
    put_be32(out, static_cast<std::uint32_t>((count % 65521) << 16 | 1));
    return out;
}

std::string flat_png(int width, int height, int bit_depth, int colour_type, bool interlaced) {
    if (width < 1 || height < 1) throw std::invalid_argument("PNG size must be at least 1x1");
    const std::uint64_t pixel_bits = static_cast<std::uint64_t>(channels_of(colour_type)) * bit_depth;
    // Each pass of Adam7 (or the one image): its origin and step across and down.
    struct Pass {
        int x0, y0, dx, dy;
    };
    static constexpr Pass ADAM7[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr Pass WHOLE[] = {{0, 0, 1, 1}};
    std::uint64_t bytes = 0;
    for (const Pass& p : interlaced ? std::span<const Pass>(ADAM7) : std::span<const Pass>(WHOLE)) {
        // Ceiling division over the pixels a pass covers. Example: at width 10, the pass at x0 4
        // with step 8 has 1 column; at width 3 it has none and is skipped.
        const std::uint64_t columns = width > p.x0 ? (width - p.x0 + p.dx - 1) / p.dx : 0;
        const std::uint64_t rows = height > p.y0 ? (height - p.y0 + p.dy - 1) / p.dy : 0;
        if (columns == 0 || rows == 0) continue;  // an empty pass has no rows at all
        // Example: 3x1 8-bit RGB without interlacing has pixel_bits 24, so one row of 1 + 9 bytes,
        // 10 zero bytes to compress.
        bytes += rows * (1 + (columns * pixel_bits + 7) / 8);  // a filter byte ("none") per row
    }
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += static_cast<char>(bit_depth);
    ihdr += static_cast<char>(colour_type);
    ihdr += std::string("\x00\x00", 2);  // deflate, adaptive filtering
    ihdr += static_cast<char>(interlaced ? 1 : 0);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", ihdr);
    put_chunk(png, "IDAT", zlib_of_zeros(bytes));
    put_chunk(png, "IEND", "");
    return png;
}

std::string make_png(int width, int height, std::uint32_t seed) {
    if (width < 1 || height < 1) throw std::invalid_argument("PNG size must be at least 1x1");
    std::string raw;
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type "none"
        for (int x = 0; x < width; ++x) {
            // Samples wrap at 256. Example: width 4, x 2, seed 1 gives 2*255/4 = 127, plus 37
            // makes red 164.
            raw.push_back(static_cast<char>((x * 255 / width + seed * 37) & 0xFF));
            raw.push_back(static_cast<char>((y * 255 / height + seed * 91) & 0xFF));
            raw.push_back(static_cast<char>((seed * 53 + 128) & 0xFF));
        }
    }
    std::string png = png_header(width, height);
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", "");
    return png;
}

std::string png_header(int width, int height) {
    std::string ihdr;
    put_be32(ihdr, static_cast<std::uint32_t>(width));
    put_be32(ihdr, static_cast<std::uint32_t>(height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_chunk(png, "IHDR", ihdr);
    return png;
}

std::string pad_png(const std::string& png, std::size_t total_bytes) {
    constexpr std::size_t END_CHUNK = 12;  // length, "IEND", CRC
    // The last chunk's type sits 8 bytes before the end, after its 4-byte length. The 20-byte
    // minimum is the signature plus an end chunk.
    if (png.size() < 8 + END_CHUNK || png.compare(png.size() - END_CHUNK + 4, 4, "IEND") != 0)
        throw std::invalid_argument("not a PNG that ends with its end chunk");
    if (total_bytes < png.size() + 12) throw std::invalid_argument("no room for a padding chunk");
    std::string out = png.substr(0, png.size() - END_CHUNK);
    // Example: a 100-byte PNG padded to 200 keeps 88 bytes, adds a 100-byte chunk holding 88
    // zeros, then the 12-byte end chunk, for 200 in all.
    put_chunk(out, "paDd", std::string(total_bytes - png.size() - 12, '\0'));
    out += png.substr(png.size() - END_CHUNK);
    return out;
}

bool png_size(const std::string& bytes, int& width, int& height) {
    // 24 bytes reach the end of the height field. Only the chunk type is checked, not its length
    // or CRC.
    if (bytes.size() < 24 || bytes.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0 ||
        bytes.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](size_t at) {
        std::uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    width = static_cast<int>(be32(16));
    height = static_cast<int>(be32(20));
    return true;
}

}  // namespace test_support
