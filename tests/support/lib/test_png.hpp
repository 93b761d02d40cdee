// Small, valid PNG images made in code, for tests and the test engine program. The pixel data
// is stored uncompressed (deflate "stored" blocks), so no image library is needed.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

// An 8-bit RGB PNG of `width` x `height` pixels (each at least 1) filled with a gradient whose
// colours follow `seed`, so images made with different seeds differ.
std::string make_png(int width, int height, std::uint32_t seed = 0);

// The signature and header chunk of an 8-bit RGB PNG claiming `width` x `height` pixels, and
// nothing after them: no image data, no end chunk.
std::string png_header(int width, int height);

// Width and height of a PNG from its header; false when `bytes` is not a PNG.
bool png_size(const std::string& bytes, int& width, int& height);

}  // namespace test_support
