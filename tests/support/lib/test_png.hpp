// Valid PNG images made in code, for tests and the test engine program, without an image
// library: small ones with their pixel data stored uncompressed (deflate "stored" blocks), and
// large flat ones deflated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// An 8-bit RGB PNG of `width` x `height` pixels (each at least 1) filled with a gradient whose
// colours follow `seed`, so images made with different seeds differ.
std::string make_png(int width, int height, std::uint32_t seed = 0);

// A PNG of `width` x `height` pixels that are all zero (black, and transparent where there is
// alpha), with the bit depth and colour type given (0 grey, 2 RGB, 4 grey and alpha, 6 RGBA),
// Adam7-interlaced or not. Made in well under a second at any size, and small: 13000 x 13000
// pixels of 16-bit RGBA take about 1.3 MB.
std::string flat_png(int width, int height, int bit_depth, int colour_type, bool interlaced);

// A zlib stream that inflates to `count` zero bytes.
std::string zlib_of_zeros(std::uint64_t count);

// The signature and header chunk of an 8-bit RGB PNG claiming `width` x `height` pixels, and
// nothing after them: no image data, no end chunk.
std::string png_header(int width, int height);

// `png` grown to exactly `total_bytes` by a private ancillary chunk ("paDd", correct CRC) before
// its end chunk, so that it stays a valid PNG a reader skips through. std::invalid_argument when
// `png` has no end chunk or `total_bytes` leaves no room for the chunk's 12 bytes.
std::string pad_png(const std::string& png, std::size_t total_bytes);

// Width and height of a PNG from its header; false when `bytes` is not a PNG.
bool png_size(const std::string& bytes, int& width, int& height);

}  // namespace test_support
