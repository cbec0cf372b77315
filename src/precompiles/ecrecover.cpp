#include <algorithm>
#include <cstring>

#include "crypto/secp256k1.hpp"
#include "precompiles/precompiles.hpp"

namespace precompiles {

std::uint64_t ecrecover_gas(Input) noexcept {
    return 3000;
}

bool ecrecover_run(Input input, util::Bytes& output) noexcept {
    output.clear();
    std::uint8_t in[128] = {};
    if (!input.empty())
        std::memcpy(in, input.data(), std::min<std::size_t>(input.size(), 128));

    // v is a full 32-byte word that must be exactly 27 or 28. Anything else, like a
    // signature that does not recover, is not an error: the call succeeds with no output.
    for (int i = 32; i < 63; ++i)
        if (in[i] != 0)
            return true;
    if (in[63] != 27 && in[63] != 28)
        return true;
    const auto address = crypto::recover_address(in, in + 64, in[63] - 27);
    if (!address)
        return true;
    output.assign(32, 0);
    std::memcpy(output.data() + 12, address->data(), 20);
    return true;
}

}  // namespace precompiles
