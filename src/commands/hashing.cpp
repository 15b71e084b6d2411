#include "hashing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "base/os_error.hpp"
#include "regular_file.hpp"

namespace ferncove {

namespace {
constexpr size_t kBlock = 65536;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

std::expected<std::string, std::string> compute_hash_of_path(const std::filesystem::path& path) {
    const auto file = open_regular_file(path);
    if (!file) return std::unexpected(file.error());
    const int fd = file->get();
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(os_error_text(ENOMEM));
    // Static storage would not do: several hashes may run at once (main thread and workers).
    alignas(64) std::array<unsigned char, kBlock> buf;
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex(2 * len, '\0');
    for (unsigned int i = 0; i < len; ++i) {
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    return hex;
}

std::expected<std::string, std::string> compute_file_hash(const std::string& path) {
    return compute_hash_of_path(path);
}

}  // namespace ferncove
