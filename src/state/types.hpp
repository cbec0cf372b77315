#pragma once

#include "util/text_map.hpp"
#include "util/uint128.hpp"

namespace state {

// The ledger's rules speak of these throughout; the EVM book below shares them.
using util::ChangedKeys;
using util::kUint128Max;
using util::TextMap;
using util::to_decimal;
using util::Uint128;

}  // namespace state
