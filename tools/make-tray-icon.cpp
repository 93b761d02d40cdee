// Draws the tray icon src/image_server/assets/icon.png: a rounded tile with a colour gradient and
// two four-pointed sparkles. Run once when the design changes; the PNG is what the build ships.
//
//   clang++-16 -std=c++20 tools/make-tray-icon.cpp $(pkg-config --cflags --libs vips-cpp) \
//       -o /tmp/make-tray-icon && /tmp/make-tray-icon src/image_server/assets/icon.png
#include <vips/vips8>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int SIZE = 256;
constexpr int SAMPLES = 4;  // per axis, for smooth edges

bool in_tile(double x, double y) {
    const double radius = 52, lo = 8, hi = SIZE - 8;
    const double cx = std::clamp(x, lo + radius, hi - radius);
    const double cy = std::clamp(y, lo + radius, hi - radius);
    return x >= lo && x <= hi && y >= lo && y <= hi &&
           (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// A four-pointed star: |dx|^0.5 + |dy|^0.5 <= r^0.5.
bool in_sparkle(double x, double y, double cx, double cy, double r) {
    return std::sqrt(std::abs(x - cx)) + std::sqrt(std::abs(y - cy)) <= std::sqrt(r);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || VIPS_INIT(argv[0]) != 0) return 2;
    std::vector<std::uint8_t> pixels(SIZE * SIZE * 4);
    for (int y = 0; y < SIZE; ++y) {
        for (int x = 0; x < SIZE; ++x) {
            double tile = 0, star = 0;
            for (int sy = 0; sy < SAMPLES; ++sy) {
                for (int sx = 0; sx < SAMPLES; ++sx) {
                    const double px = x + (sx + 0.5) / SAMPLES, py = y + (sy + 0.5) / SAMPLES;
                    if (!in_tile(px, py)) continue;
                    tile += 1;
                    if (in_sparkle(px, py, 112, 118, 92) || in_sparkle(px, py, 192, 58, 34)) star += 1;
                }
            }
            tile /= SAMPLES * SAMPLES;
            star /= SAMPLES * SAMPLES;
            // Indigo at the top left to azure at the bottom right.
            const double t = (x + y) / (2.0 * SIZE);
            const double r = 94 + (46 - 94) * t, g = 63 + (134 - 63) * t, b = 214 + (222 - 214) * t;
            const double mix = tile > 0 ? star / tile : 0;
            std::uint8_t* p = &pixels[(y * SIZE + x) * 4];
            p[0] = static_cast<std::uint8_t>(std::lround(r + (255 - r) * mix));
            p[1] = static_cast<std::uint8_t>(std::lround(g + (255 - g) * mix));
            p[2] = static_cast<std::uint8_t>(std::lround(b + (255 - b) * mix));
            p[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
        }
    }
    vips::VImage::new_from_memory(pixels.data(), pixels.size(), SIZE, SIZE, 4, VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
        .pngsave(argv[1]);
    return 0;
}
