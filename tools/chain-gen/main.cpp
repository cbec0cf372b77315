// Writes a chain.json of transfer blocks, for tests and benchmarks that need long chains
// without submitting every block over HTTP.
//
//   chain-gen BLOCKS FILE [TIP [SNAPSHOT_AT]]
//
// BLOCKS blocks after genesis, each holding one transfer, with fixed timestamps and envelope
// ids, so that two runs with the same BLOCKS write the same chain and a run with fewer blocks
// writes a prefix of it. A nonzero TIP changes only the last block's amount: chains written with
// different TIPs share everything but their tip. A nonzero SNAPSHOT_AT (at most BLOCKS) also
// writes the state snapshot after that block beside FILE, as a node that had run the chain
// would have left it, so that a node starting on FILE replays only the blocks after it.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "blockchain/blockchain.hpp"

namespace {

bool read_number(std::string_view text, std::uint64_t& out) {
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t blocks = 0;
    std::uint64_t tip = 0;
    std::uint64_t snapshot_at = 0;
    if (argc < 3 || argc > 5 || !read_number(argv[1], blocks) ||
        (argc >= 4 && !read_number(argv[3], tip)) ||
        (argc == 5 && (!read_number(argv[4], snapshot_at) || snapshot_at > blocks))) {
        std::fprintf(stderr, "usage: chain-gen BLOCKS FILE [TIP [SNAPSHOT_AT]]\n");
        return 2;
    }
    const std::filesystem::path file = argv[2];
    std::uint64_t now = 1700000000;
    blockchain::Blockchain chain(
        std::nullopt, {}, [](std::string_view) {}, [&now] { return now++; });
    const char* names[] = {"alice", "bob", "carol", "dave"};
    for (std::uint64_t i = 1; i <= blocks; ++i) {
        // Native balances may go negative, so any transfer applies.
        std::uint64_t amount = i;
        if (i == blocks && tip != 0)
            amount += 1000000007 * tip;
        auto envelope =
            action::ActionEnvelope::make(action::Transfer{names[i % 4], names[(i + 1) % 4], amount},
                                         static_cast<std::uint32_t>(i));
        auto block = chain.finalize(std::move(envelope));
        if (!block) {
            std::fprintf(stderr, "block %llu refused: %s\n", static_cast<unsigned long long>(i),
                         block.error().c_str());
            return 1;
        }
        if (i == snapshot_at) {
            const auto dir =
                file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
            if (auto status = chain.write_snapshot(dir); !status) {
                std::fprintf(stderr, "could not write the snapshot: %s\n", status.error().c_str());
                return 1;
            }
        }
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << '[';
    bool first = true;
    for (const auto& b : chain.blocks()) {
        if (!first)
            out << ',';
        first = false;
        out << block::to_json(b);
    }
    out << ']';
    out.close();
    if (!out) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
