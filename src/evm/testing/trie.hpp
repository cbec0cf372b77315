#pragma once

#include <utility>
#include <vector>

#include "evm/types.hpp"
#include "util/hex.hpp"

namespace evm {

/// Root hash of the Merkle-Patricia trie (Yellow Paper, appendix D) holding the given
/// key/value pairs. Keys must be distinct and of equal length (the state and storage tries
/// use 32-byte hashed keys); values are stored as given. The pairs may come in any order.
Bytes32 trie_root(std::vector<std::pair<util::Bytes, util::Bytes>> items);

/// Root of the empty trie: Keccak-256 of the RLP of the empty string.
Bytes32 empty_trie_root();

}  // namespace evm
