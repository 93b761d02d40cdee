// Base64, digests and secure random bytes (OpenSSL).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace image_server::util {

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe base64 ("-" and "_"), without trailing "=".
std::string base64url_encode_nopad(std::string_view bytes);
// Decodes standard base64. Characters outside the alphabet (and "=") are skipped, as lenient
// decoders do; a remaining length that is not whole groups of four fails with InvalidArgument
// ("Incorrect padding").
std::string base64_decode(std::string_view text);

// Incremental SHA-256 / SHA-1 digests, as lower-case hexadecimal text.
class Digest {
public:
    enum class Kind { sha256, sha1 };
    explicit Digest(Kind kind = Kind::sha256);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(const void* data, size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    std::string hex();  // finishes the digest

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string sha1_hex(std::string_view bytes);

// `n` bytes from the system's cryptographically secure random source.
std::string secure_random_bytes(size_t n);

// Compares two texts in time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace image_server::util
