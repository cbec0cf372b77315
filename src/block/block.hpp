#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "action/envelope.hpp"

namespace block {

/// One link of the chain.
struct Block {
    std::uint64_t index = 0;
    /// Whole Unix seconds when the block was made; 0 for genesis.
    std::uint64_t timestamp = 0;
    std::string prev_hash;
    std::vector<action::ActionEnvelope> actions;
    /// State root after this block's actions; absent only for genesis.
    std::optional<std::string> state_root;
    std::string hash;

    bool operator==(const Block&) const = default;

    /// A block with its hash computed. The caller supplies the wall-clock seconds.
    static Block make(std::uint64_t index, std::string prev_hash,
                      std::vector<action::ActionEnvelope> actions,
                      std::optional<std::string> state_root, std::uint64_t timestamp);

    /// SHA-256 (hex) of the compact object {"actions_hash","index","prev_hash",
    /// ["state_root",]"timestamp"} with its keys in that sorted order.
    std::string compute_hash() const;

    /// compute_hash() with the actions digest already known (it is the SHA-256 of the
    /// "actions" array inside the block's own compact JSON).
    std::string compute_hash_with(std::string_view digest) const;

    /// True when the stored hash equals compute_hash() byte for byte.
    bool is_valid() const { return compute_hash() == hash; }
};

/// True when `b` can follow `prev`: the next index, linked to prev's hash, and its own hash
/// right.
bool extends(const Block& b, const Block& prev);

/// SHA-256 (hex) of the compact JSON array of the envelopes; "[]" when empty.
std::string actions_digest(const std::vector<action::ActionEnvelope>& actions);

/// The fixed first block shared by every node.
const Block& genesis();

/// Writes the six members in declaration order; `state_root` null when absent.
void write(util::json::Writer& w, const Block& b);
std::string to_json(const Block& b);
std::string to_json_pretty(const Block& b);

/// Reads a block: any key order, unknown keys ignored, `state_root` missing or null means
/// absent, every other key required. The hash is taken as written (check is_valid()).
util::Result<Block> read_block(const util::json::Value& v);
util::Result<Block> block_from_json(std::string_view text);

}  // namespace block
