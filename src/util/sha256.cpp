#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "util/hex.hpp"

namespace util {

namespace {

/// OpenSSL's one-shot SHA256() looks the implementation up on every call, which costs more
/// than hashing a short text; each thread fetches it once and reuses one context.
class ThreadHasher {
public:
    ThreadHasher() : m_md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), m_ctx(EVP_MD_CTX_new()) {
        if (!m_md || !m_ctx) {
            EVP_MD_CTX_free(m_ctx);
            EVP_MD_free(m_md);
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~ThreadHasher() {
        EVP_MD_CTX_free(m_ctx);
        EVP_MD_free(m_md);
    }
    ThreadHasher(const ThreadHasher&) = delete;
    ThreadHasher& operator=(const ThreadHasher&) = delete;

    Hash256 hash(const void* data, std::size_t size) {
        Hash256 out;
        unsigned int len = 0;
        EVP_DigestInit_ex2(m_ctx, m_md, nullptr);
        EVP_DigestUpdate(m_ctx, data, size);
        EVP_DigestFinal_ex(m_ctx, out.data(), &len);
        return out;
    }

private:
    EVP_MD* m_md;
    EVP_MD_CTX* m_ctx;
};

Hash256 hash_bytes(const void* data, std::size_t size) {
    thread_local ThreadHasher hasher;
    return hasher.hash(data, size);
}

}  // namespace

Hash256 sha256(std::span<const std::uint8_t> data) {
    return hash_bytes(data.data(), data.size());
}

Hash256 sha256(std::string_view text) {
    return hash_bytes(text.data(), text.size());
}

std::string sha256_hex(std::string_view text) {
    return to_hex(sha256(text));
}

}  // namespace util
