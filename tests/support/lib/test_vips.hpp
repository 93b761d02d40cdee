// Image fixtures made with libvips, for the tests that link it (the test support library itself
// does not).
#pragma once

#include <cstddef>
#include <string>

#include <vips/vips8>

namespace test_support {

// `image` encoded in the format of `suffix` (".png", ".jpg", ...), with the saver's options.
inline std::string vips_encode(const vips::VImage& image, const char* suffix, vips::VOption* options = nullptr) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size, options);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

}  // namespace test_support
