/*
 * Wraps OpenSSL for base64 in both alphabets, SHA-256 and SHA-1 digests, secure random bytes and a
 * comparison whose time does not depend on where texts differ. The URL-safe encoder is built on
 * base64_encode, and the one-shot hash helpers are built on Digest. A Digest is fed by any number
 * of update calls and is then finished once by hex.
 */
#include "image_server/util/codec.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "image_server/core/errors.hpp"

namespace image_server::util {

std::string base64_encode(std::string_view bytes) {
    // Room for four characters per started group of three bytes, so 5 input bytes reserve 8
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Example: one byte encodes to "xx==" and leaves here as two characters; '+' and '/' become '-'
// and '_'.
std::string base64url_encode_nopad(std::string_view bytes) {
    std::string out = base64_encode(bytes);
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    // Counts '=' signs wherever they appear. Any alphabet character after the first '=' is
    // refused, while other characters such as spaces are dropped without being counted.
    size_t padding = 0;
    for (char c : text) {
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '+' || c == '/';
        if (alpha) {
            if (padding) throw InvalidArgument("Invalid base64 data: characters after padding");
            clean += c;
        } else if (c == '=') {
            ++padding;
        }
    }
    // A single leftover character cannot carry a whole byte, so no amount of padding can make it
    // valid.
    if (clean.size() % 4 == 1) throw InvalidArgument("Invalid base64 data: Incorrect padding");
    size_t need_pad = (4 - clean.size() % 4) % 4;
    // Fewer '=' than the last group needs fails; surplus '=' signs are accepted.
    if (padding < need_pad) throw InvalidArgument("Invalid base64 data: Incorrect padding");
    // Example: "TWE=" leaves clean as "TWE", so need_pad is 1. One '=' is put back, the group
    // decodes to 3 bytes, and only 2 of them are kept below.
    clean.append(need_pad, '=');
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()),
                            static_cast<int>(clean.size()));
    if (n < 0) throw InvalidArgument("Invalid base64 data");
    // The library counts padded positions as output bytes, so need_pad is subtracted from its
    // count.
    out.resize(static_cast<size_t>(n) - need_pad);
    return out;
}

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    // This also runs when the Digest constructor throws after impl_ is built, so a context that
    // was created is still freed.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Digest::Digest(Kind kind) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // Any kind other than sha256 selects SHA-1.
    const EVP_MD* md = kind == Kind::sha256 ? EVP_sha256() : EVP_sha1();
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1)
        throw RuntimeError("Could not start a digest");
}

Digest::~Digest() = default;

void Digest::update(const void* data, size_t size) {
    // A zero size makes no library call.
    if (size) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Digest::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finishes the context, so hex must be called once, after the last update.
    EVP_DigestFinal_ex(impl_->ctx, md, &len);
    static const char* HEX = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        // Each byte gives two digits, high nibble first: 0xAB gives "ab".
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Digest d(Digest::Kind::sha256);
    d.update(bytes);
    return d.hex();
}

std::string sha1_hex(std::string_view bytes) {
    Digest d(Digest::Kind::sha1);
    d.update(bytes);
    return d.hex();
}

std::string secure_random_bytes(size_t n) {
    std::string out(n, '\0');
    // An n of zero returns an empty string without using the random source.
    if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw RuntimeError("The secure random source failed");
    return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    // Texts of different lengths return false at once, so only the content comparison takes the
    // same time wherever they differ; two empty texts compare equal.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace image_server::util
