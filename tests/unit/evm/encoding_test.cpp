// Keccak-256, RLP and the Merkle-Patricia trie root: known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "evm/keccak.hpp"
#include "evm/rlp.hpp"
#include "evm/testing/trie.hpp"

namespace evm {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// Textbook Keccak-256: the permutation written from its definition, lane by lane.
Bytes32 reference_keccak256(std::span<const std::uint8_t> data) {
    static constexpr int kRot[5][5] = {{0, 36, 3, 41, 18},
                                       {1, 44, 10, 45, 2},
                                       {62, 6, 43, 15, 61},
                                       {28, 55, 25, 21, 56},
                                       {27, 20, 39, 8, 14}};
    auto rotl = [](std::uint64_t x, int n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); };
    auto permute = [&](std::uint64_t a[5][5]) {
        std::uint64_t rc_state = 1;  // LFSR of the round constants
        for (int round = 0; round < 24; ++round) {
            std::uint64_t c[5], d[5], b[5][5];
            for (int x = 0; x < 5; ++x)
                c[x] = a[x][0] ^ a[x][1] ^ a[x][2] ^ a[x][3] ^ a[x][4];
            for (int x = 0; x < 5; ++x)
                d[x] = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
            for (int x = 0; x < 5; ++x)
                for (int y = 0; y < 5; ++y)
                    b[y][(2 * x + 3 * y) % 5] = rotl(a[x][y] ^ d[x], kRot[x][y]);
            for (int x = 0; x < 5; ++x)
                for (int y = 0; y < 5; ++y)
                    a[x][y] = b[x][y] ^ (~b[(x + 1) % 5][y] & b[(x + 2) % 5][y]);
            std::uint64_t rc = 0;
            for (int j = 0; j < 7; ++j) {
                if (rc_state & 1)
                    rc |= 1ULL << ((1 << j) - 1);
                rc_state = (rc_state & 0x80) ? ((rc_state << 1) ^ 0x71) & 0xff : rc_state << 1;
            }
            a[0][0] ^= rc;
        }
    };
    util::Bytes msg(data.begin(), data.end());
    msg.push_back(0x01);
    while (msg.size() % 136 != 0)
        msg.push_back(0);
    msg.back() |= 0x80;
    std::uint64_t a[5][5] = {};
    for (std::size_t off = 0; off < msg.size(); off += 136) {
        for (int i = 0; i < 17; ++i) {
            std::uint64_t lane = 0;
            for (int k = 7; k >= 0; --k)
                lane = (lane << 8) | msg[off + static_cast<std::size_t>(8 * i + k)];
            a[i % 5][i / 5] ^= lane;
        }
        permute(a);
    }
    Bytes32 out;
    for (int i = 0; i < 32; ++i)
        out.bytes[i] = static_cast<std::uint8_t>(a[(i / 8) % 5][(i / 8) / 5] >> (8 * (i % 8)));
    return out;
}

TEST(Keccak, KnownAnswers) {
    EXPECT_EQ(to_hex(keccak256({})),
              "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
    EXPECT_EQ(to_hex(keccak256(as_bytes("abc"))),
              "0x4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(Keccak, MatchesReferenceAcrossBlockBoundaries) {
    util::Bytes data;
    for (std::size_t n = 0; n <= 3 * 136 + 1; ++n) {
        EXPECT_EQ(keccak256(data), reference_keccak256(data)) << "length " << n;
        data.push_back(static_cast<std::uint8_t>(n * 131 + 7));
    }
}

TEST(Rlp, KnownEncodings) {
    EXPECT_EQ(util::to_hex(rlp::encode_bytes(as_bytes("dog"))), "83646f67");
    EXPECT_EQ(util::to_hex(rlp::encode_bytes({})), "80");
    EXPECT_EQ(util::to_hex(rlp::encode_uint(Uint256{0})), "80");
    EXPECT_EQ(util::to_hex(rlp::encode_uint(Uint256{15})), "0f");
    EXPECT_EQ(util::to_hex(rlp::encode_uint(Uint256{1024})), "820400");
    const std::string lorem = "Lorem ipsum dolor sit amet, consectetur adipisicing elit";
    EXPECT_EQ(util::to_hex(rlp::encode_bytes(as_bytes(lorem))).substr(0, 4), "b838");
    util::Bytes payload;
    rlp::append_bytes(payload, as_bytes("cat"));
    rlp::append_bytes(payload, as_bytes("dog"));
    EXPECT_EQ(util::to_hex(rlp::wrap_list(payload)), "c88363617483646f67");
}

TEST(Trie, RootsOfKnownTries) {
    EXPECT_EQ(to_hex(empty_trie_root()),
              "0x56e81f171bcc55a6ff8345e692c0f86e5b48e01b996cadc001622fb5e363b421");
    // A single account: the root is the hash of one leaf holding the whole key.
    const Bytes32 key = keccak256(as_bytes("k"));
    const Bytes32 root = trie_root({{util::Bytes(key.bytes, key.bytes + 32), {0x01}}});
    util::Bytes leaf;
    util::Bytes path{0x20};
    path.insert(path.end(), key.bytes, key.bytes + 32);
    rlp::append_bytes(leaf, path);
    rlp::append_bytes(leaf, util::Bytes{0x01});
    EXPECT_EQ(root, keccak256(rlp::wrap_list(leaf)));
    // The order of the items does not matter.
    std::vector<std::pair<util::Bytes, util::Bytes>> items;
    for (std::uint8_t i = 0; i < 40; ++i) {
        const Bytes32 k = keccak256(std::span<const std::uint8_t>(&i, 1));
        items.push_back({util::Bytes(k.bytes, k.bytes + 32), util::Bytes(i + 1u, i)});
    }
    const Bytes32 forward = trie_root(items);
    std::reverse(items.begin(), items.end());
    EXPECT_EQ(trie_root(items), forward);
}

}  // namespace
}  // namespace evm
