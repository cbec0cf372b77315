#pragma once

#include <string>
#include <string_view>

#include "state/world_state.hpp"
#include "util/result.hpp"

/// A world state as bytes and back, so a node can start from a saved state instead of replaying
/// its whole chain. The bytes are this build's own (not an interchange format): every map and
/// list with its length first, integers little-endian, texts as a length and their bytes.
namespace state {

std::string encode_state(const WorldState& state);

/// The state the bytes describe, or what is wrong with them. Never trusts a length beyond the
/// bytes that remain, so damaged input fails instead of allocating or reading past its end.
util::Result<WorldState> decode_state(std::string_view bytes);

}  // namespace state
