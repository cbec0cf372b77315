#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "action/envelope.hpp"
#include "block/block.hpp"
#include "evmledger/execute.hpp"
#include "state/commitment.hpp"
#include "state/config.hpp"
#include "state/world_state.hpp"

/// What one block does to the chain's state, written once: finalize, a peer's block, the
/// rebuild of our own state and the replay of a candidate chain all take this step.
namespace blockchain {

/// How refused actions are taken. A peer's block or a candidate chain must apply strictly: the
/// first refused action refuses the block. Our own chain is rebuilt leniently: a refused action
/// is skipped, as it was when the chain was first read.
enum class Replay { strict, lenient };

/// Why a block was refused.
struct StepRefusal {
    enum class Kind { action, state_root };
    Kind kind = Kind::action;
    /// Position in the block of the refused action (Kind::action).
    std::size_t action = 0;
    /// The action's rejection text (Kind::action).
    std::string reason;
};

/// The block's body as the state sees it: its index, its actions and the root it declares.
struct BlockBody {
    std::uint64_t index = 0;
    std::span<const action::ActionEnvelope> actions;
    /// Null when the block declares none (finalize: the root is made, not checked).
    const std::string* declared_root = nullptr;
};

inline BlockBody body_of(const block::Block& b) {
    return {b.index, b.actions, b.state_root ? &*b.state_root : nullptr};
}

/// Applies the block's actions to `state` in order, with the block's index, running EVM
/// transactions on `evm`.
///
/// With a commitment (which must follow `state`, tracked), the tree is then brought up to date
/// with the leaves the block changed, those keys are appended to `changed`, and in a strict
/// replay a declared root that differs from the tree's refuses the block. Without one, the state's
/// notes are left for a later sync (or none, when the caller builds the tree whole).
///
/// A refused block can leave `state` and the commitment part-way through it: a caller that
/// keeps them restores them (the commitment by a sync of `changed` against the old state).
/// A single refused action changes nothing, since `apply` leaves the state as it was.
std::optional<StepRefusal> apply_block(state::WorldState& state, state::StateCommitment* commitment,
                                       const BlockBody& body, Replay mode,
                                       const state::ChainConfig& config, evmledger::EvmRunner& evm,
                                       std::vector<std::string>* changed = nullptr);

}  // namespace blockchain
