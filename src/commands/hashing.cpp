/*
 * Computes SHA-256 digests through OpenSSL's EVP interface and writes them as hexadecimal text. A
 * Sha256 object is constructed, updated any number of times and ended by one hex call;
 * compute_hash_of_path runs that sequence over a file's blocks and turns a failed allocation into
 * an error text.
 */
#include "hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <new>

#include "base/os_error.hpp"
#include "base/regular_file.hpp"

namespace ferncove {

namespace {
constexpr size_t kBlock = 65536;
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is released here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        throw std::bad_alloc();
    }
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}
std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // High four bits first, so a byte 0xAF becomes "af"; the 32 bytes of a SHA-256 give 64
        // digits.
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0xF]);
    }
    return out;
}

bool is_sha256_text(std::string_view hash) {
    // isxdigit is defined only for unsigned char values and EOF, hence the parameter's type: a
    // plain char from 0x80 up could be negative.
    return hash.size() == 64 && std::ranges::all_of(hash, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::expected<std::string, std::string> compute_hash_of_path(const std::filesystem::path& path) try {
    const auto file = open_regular_file(path);
    if (!file) return std::unexpected(file.error());
    const int fd = file->get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 sha;
    // Static storage would not do: several hashes may run at once (main thread and workers).
    alignas(64) std::array<std::uint8_t, kBlock> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // A signal that arrives before any data was read is no failure; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        sha.update(std::span(buf.data(), static_cast<size_t>(n)));
    }
    return sha.hex();
} catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
}

std::expected<std::string, std::string> compute_file_hash(const std::string& path) {
    return compute_hash_of_path(path);
}

}  // namespace ferncove
