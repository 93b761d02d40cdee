// The tray icon's images: the shipped icon scaled to 64 x 64, and copies of it with a coloured
// status dot in the lower right corner.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "image_server/desktop/desktop.hpp"

namespace image_server::desktop {

// An RGBA image, 8 bits per channel, rows top to bottom, not premultiplied.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    std::array<std::uint8_t, 4> pixel(int x, int y) const;
    bool operator==(const RgbaImage&) const = default;
};

// The side of the tray icon's images.
inline constexpr int ICON_SIZE = 64;

// Reads an image file, converts it to RGBA and scales it to `size` x `size` with a Lanczos
// filter. Failures to read it reach the caller (RuntimeError).
RgbaImage load_icon(const std::filesystem::path& file, int size = ICON_SIZE);

// A copy of `base` with a status dot of `colour`: an opaque disc of radius 0.2 s centred at
// 0.78 s on both axes (s the width), on a white disc of radius 0.25 s, both clipped at the
// image's edges. A pixel belongs to a disc when its centre lies inside it.
RgbaImage icon_with_dot(const RgbaImage& base, Rgb colour);

// Writes the image as a PNG file. Failures reach the caller (RuntimeError).
void save_png(const RgbaImage& image, const std::filesystem::path& file);

}  // namespace image_server::desktop
