// Small, valid PNG images made in code, for tests and the test engine program. The pixel data
// is stored uncompressed (deflate "stored" blocks), so no image library is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// An 8-bit RGB PNG of `width` x `height` pixels (each at least 1) filled with a gradient whose
// colours follow `seed`, so images made with different seeds differ.
std::string make_png(int width, int height, std::uint32_t seed = 0);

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
