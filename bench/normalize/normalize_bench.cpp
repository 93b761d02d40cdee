// normalize_image on large uploads: its time and the memory the process reaches. One upload per
// process, so that the high-water mark of resident memory (VmHWM) belongs to that upload alone;
// bench/normalize/run.sh runs the cases and prints the table.
//   normalize-bench make DIR    writes the uploads into DIR
//   normalize-bench run FILE    prints: seconds, VmHWM before and after (MiB), result size
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <vips/vips8>

#include "image_server/api/images.hpp"

namespace {

using vips::VImage;

double vm_hwm_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

void write(const std::filesystem::path& path, const VImage& image, const char* suffix,
           vips::VOption* options = nullptr) {
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size, options);
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
    g_free(buffer);
    std::printf("%-24s %6dx%-6d %10zu bytes\n", path.filename().c_str(), image.width(), image.height(), size);
}

// Smooth colour, with `grain` (a standard deviation) like a photograph, without it like a drawing.
VImage gradient(int width, int height, double grain) {
    VImage xy = VImage::xyz(width, height);
    VImage red = xy[0] * (255.0 / width);
    VImage green = xy[1] * (255.0 / height);
    VImage blue = ((xy[0] + xy[1]) * (128.0 / (width + height))) + 64;
    VImage noise = VImage::gaussnoise(width, height, VImage::option()->set("sigma", grain));
    return (VImage::bandjoin({red, green, blue}) + noise - 128)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // Random bytes do not compress: 2896x2896 RGB is a PNG of about 24 MiB, near the upload limit.
    const int side = 2896;
    std::vector<unsigned char> noise(static_cast<std::size_t>(side) * side * 3);
    std::mt19937 random(13);
    for (auto& byte : noise) byte = static_cast<unsigned char>(random());
    VImage noisy = VImage::new_from_memory(noise.data(), noise.size(), side, side, 3, VIPS_FORMAT_UCHAR)
                       .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    write(dir / "noise-24mb.png", noisy, ".png");
    write(dir / "photo-6000x4000.jpg", gradient(6000, 4000, 6.0), ".jpg", VImage::option()->set("Q", 90));
    // 144 million pixels, under the limit of twice 89478485; smooth, to stay within 25 MiB.
    write(dir / "large-12000x12000.png", gradient(12000, 12000, 0.0), ".png");
}

int run(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    image_server::api::init_image_codec();
    const double before = vm_hwm_mib();
    const auto start = std::chrono::steady_clock::now();
    const auto image = image_server::api::normalize_image(raw, "image[0]");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %.1f %.1f %dx%d\n", seconds, before, vm_hwm_mib(), image.width, image.height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "make") {
            if (VIPS_INIT(argv[0]) != 0) throw std::runtime_error("libvips did not start");
            make(argv[2]);
            return 0;
        }
        if (argc == 3 && std::string(argv[1]) == "run") return run(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "normalize-bench: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: normalize-bench make DIR | run FILE\n");
    return 2;
}
