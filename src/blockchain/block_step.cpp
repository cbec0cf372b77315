/*
 * Applies one block's actions to the world state in order, then, when a commitment is given,
 * brings it up to date with the keys those actions changed and, in a strict replay, compares the
 * block's declared root with the resulting tree root.
 */
#include "blockchain/block_step.hpp"

#include "state/apply.hpp"

namespace blockchain {

std::optional<StepRefusal> apply_block(state::WorldState& state, state::StateCommitment* commitment,
                                       const BlockBody& body, Replay mode,
                                       const state::ChainConfig& config, evmledger::EvmRunner& evm,
                                       std::vector<std::string>* changed) {
    for (std::size_t i = 0; i < body.actions.size(); ++i) {
        auto status = state::apply(state, body.actions[i].action, body.index, config, evm);
        if (status)
            continue;
        switch (mode) {
            case Replay::strict:
                return StepRefusal{StepRefusal::Kind::action, i, std::move(status.error())};
            // A lenient replay skips the refused action and goes on with the next one.
            case Replay::lenient:
                break;
        }
    }
    if (!commitment)
        return std::nullopt;
    auto keys = state::StateCommitment::take_changes(state);
    commitment->sync(state, keys);
    if (changed)
        changed->insert(changed->end(), std::make_move_iterator(keys.begin()),
                        std::make_move_iterator(keys.end()));
    // Checked only after every action has applied and the tree has been synced; this refusal
    // carries no action position.
    if (mode == Replay::strict && body.declared_root &&
        *body.declared_root != commitment->root_hex())
        return StepRefusal{StepRefusal::Kind::state_root, 0, {}};
    return std::nullopt;
}

}  // namespace blockchain
