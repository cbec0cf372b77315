// Precompiles 0x01-0x05 against the published vectors in the shared test data.
#include "precompiles/precompiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace precompiles {
namespace {

const std::filesystem::path kVectors = std::filesystem::path(VANTOREL_TESTDATA) / "precompiles";

struct VectorFile {
    const char* path;
    std::uint64_t address;
};

class PrecompileVectors : public ::testing::TestWithParam<VectorFile> {};

TEST_P(PrecompileVectors, OutputAndGasMatch) {
    const auto file = kVectors / GetParam().path;
    if (!std::filesystem::exists(file))
        GTEST_SKIP() << "test data not found: " << file;
    std::ifstream in(file);
    const auto vectors = nlohmann::json::parse(in);
    ASSERT_FALSE(vectors.empty());
    const Precompile& p = get(GetParam().address);
    for (const auto& v : vectors) {
        const auto input = util::from_hex(v.at("Input").get<std::string>());
        ASSERT_TRUE(input);
        util::Bytes output;
        EXPECT_EQ(p.gas(*input), v.at("Gas").get<std::uint64_t>()) << v.at("Name");
        ASSERT_TRUE(p.run(*input, output)) << v.at("Name");
        EXPECT_EQ(util::to_hex(output), v.at("Expected").get<std::string>()) << v.at("Name");
    }
}

INSTANTIATE_TEST_SUITE_P(Published, PrecompileVectors,
                         ::testing::Values(VectorFile{"go-ethereum/ecRecover.json", 1},
                                           VectorFile{"derived/sha256.json", 2},
                                           VectorFile{"derived/ripemd160.json", 3},
                                           VectorFile{"derived/identity.json", 4},
                                           VectorFile{"go-ethereum/modexp_eip2565.json", 5}));

TEST(Ecrecover, BadSignaturesSucceedWithEmptyOutput) {
    // A valid signature, then broken in the ways the precompile must tolerate: v not 27/28
    // as a full word, r zero, s equal to the group order.
    const auto good = *util::from_hex(
        "18c547e4f7b0f325ad1e56f57e26c745b09a3e503d86e00e5255ff7f715d3d1c000000000000000000000000"
        "000000000000000000000000000000000000001c73b1693892219d736caba55bdb67216e485557ea6b6af75f"
        "37096c9aa6a5a75feeb940b1d03b21e36b0e47e79769f095fe2ab855bd91e3a38756b7d75a9c4549");
    util::Bytes out;
    ASSERT_TRUE(ecrecover_run(good, out));
    EXPECT_EQ(util::to_hex(out),
              "000000000000000000000000a94f5374fce5edbc8e2a8697c15331677e6ebf0b");

    auto high_v = good;
    high_v[32] = 1;  // v = 27 + 2^248
    auto zero_r = good;
    std::fill(zero_r.begin() + 64, zero_r.begin() + 96, 0);
    auto big_s = good;
    const auto order =
        *util::from_hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    std::copy(order.begin(), order.end(), big_s.begin() + 96);
    for (const auto& input : {high_v, zero_r, big_s}) {
        out.assign(5, 1);
        EXPECT_TRUE(ecrecover_run(input, out));
        EXPECT_TRUE(out.empty());
    }
}

TEST(Modexp, GasOfEdgeLengths) {
    auto header = [](std::uint64_t b, std::uint64_t e, std::uint64_t m) {
        util::Bytes in(96, 0);
        for (int i = 0; i < 8; ++i) {
            in[31 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b >> (8 * i));
            in[63 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(e >> (8 * i));
            in[95 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(m >> (8 * i));
        }
        return in;
    };
    // Nothing to compute: the minimum, even with an absurd exponent length.
    EXPECT_EQ(modexp_gas(header(0, ~0ULL, 0)), 200u);
    // Huge base or modulus lengths saturate instead of wrapping.
    EXPECT_EQ(modexp_gas(header(~0ULL, 1, 1)), ~0ULL);
    EXPECT_EQ(modexp_gas(header(1, 1ULL << 40, 1)), ~0ULL);
    util::Bytes out;
    ASSERT_TRUE(modexp_run(header(0, ~0ULL, 0), out));
    EXPECT_TRUE(out.empty());
    // Modulus zero gives zeros of the modulus length.
    auto in = header(1, 1, 2);
    in.insert(in.end(), {3, 4, 0, 0});
    ASSERT_TRUE(modexp_run(in, out));
    EXPECT_EQ(util::to_hex(out), "0000");
}

}  // namespace
}  // namespace precompiles
