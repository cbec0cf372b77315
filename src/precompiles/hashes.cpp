#include <openssl/evp.h>

#include <cstring>

#include "precompiles/precompiles.hpp"
#include "util/sha256.hpp"

namespace precompiles {
namespace {

std::uint64_t words(Input input) noexcept {
    return (static_cast<std::uint64_t>(input.size()) + 31) / 32;
}

}  // namespace

std::uint64_t sha256_gas(Input input) noexcept {
    return 60 + 12 * words(input);
}

bool sha256_run(Input input, util::Bytes& output) noexcept {
    const util::Hash256 h = util::sha256(input);
    output.assign(h.begin(), h.end());
    return true;
}

std::uint64_t ripemd160_gas(Input input) noexcept {
    return 600 + 120 * words(input);
}

bool ripemd160_run(Input input, util::Bytes& output) noexcept {
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_ripemd160(), nullptr) != 1 ||
        len != 20)
        return false;
    // The 20-byte hash is returned left-padded to a 32-byte word.
    output.assign(32, 0);
    std::memcpy(output.data() + 12, digest, 20);
    return true;
}

std::uint64_t identity_gas(Input input) noexcept {
    return 15 + 3 * words(input);
}

bool identity_run(Input input, util::Bytes& output) noexcept {
    output.assign(input.begin(), input.end());
    return true;
}

}  // namespace precompiles
