#pragma once

#include <cstdint>
#include <string>

#include "action/action.hpp"
#include "evmledger/evm_state.hpp"
#include "state/types.hpp"

/// The world state every action of the chain produces, rebuilt by replay and never stored.
/// Account texts are keys exactly as written in actions: no trimming, no case folding.
namespace state {

/// The native token KORU: whole units, never negative, every change signed.
struct Erc20Token {
    std::string name = "Vantorel KORU";
    std::string symbol = "KORU";
    std::uint64_t total_supply = 0;
    TextMap<std::uint64_t> balances;
    /// Owner, then spender, to what the spender may still move out of the owner's balance.
    TextMap<TextMap<std::uint64_t>> allowances;
    /// Accounts whose entry in `balances` may have changed: every write to it notes one.
    ChangedKeys changed_balances;
    bool operator==(const Erc20Token&) const = default;
};

/// The single constant-product pool of assets A and B.
struct AmmPool {
    std::uint64_t reserve_a = 0;
    std::uint64_t reserve_b = 0;
    std::uint64_t total_lp_shares = 0;
    TextMap<std::uint64_t> lp_shares;
    bool operator==(const AmmPool&) const = default;
};

/// One open perpetual position.
struct Position {
    action::PositionSide side = action::PositionSide::Long;
    std::uint64_t size = 0;
    std::uint64_t entry_price = 0;
    std::uint64_t margin = 0;
    bool operator==(const Position&) const = default;
};

/// Fields in the order of the state document. A default-constructed state is the empty
/// (genesis) state.
struct WorldState {
    /// Native balances; may be negative.
    TextMap<std::int64_t> balances;
    AmmPool pool;
    /// 0 until a price is posted.
    std::uint64_t mark_price = 0;
    /// At most one per trader.
    TextMap<Position> positions;
    Erc20Token koru;
    evmledger::EvmState evm;
    bool operator==(const WorldState&) const = default;
};

}  // namespace state
