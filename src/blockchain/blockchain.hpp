#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "block/block.hpp"
#include "blockchain/block_list.hpp"
#include "evmledger/execute.hpp"
#include "state/commitment.hpp"
#include "state/config.hpp"
#include "state/world_state.hpp"
#include "util/result.hpp"

/// The node's chain: the ordered blocks, the three ways they change, and the chain.json file.
/// Not synchronised: callers hold the node's chain lock around every call.
namespace blockchain {

/// Where the store's "[chain] ..." lines go (standard output in the node).
using LogSink = std::function<void(std::string_view line)>;
/// Whole Unix seconds for new blocks.
using Clock = std::function<std::uint64_t()>;

/// Prints each line to standard output and flushes it.
void log_to_stdout(std::string_view line);
/// The wall clock in whole seconds since the Unix epoch.
std::uint64_t wall_clock_seconds();
/// A decode cache of evmledger::kDecodeCacheBytes.
std::shared_ptr<evmledger::DecodeCache> new_decode_cache();

struct SnapshotHeader;
class MappedFile;

class Blockchain {
public:
    /// A fresh chain (genesis only). Without a data directory nothing is ever written.
    /// `decode_cache` keeps decoded EVM transactions between replays; a node shares it with
    /// whoever else decodes the same transactions.
    explicit Blockchain(std::optional<std::filesystem::path> data_dir = std::nullopt,
                        state::ChainConfig config = {}, LogSink log = log_to_stdout,
                        Clock clock = wall_clock_seconds,
                        std::shared_ptr<evmledger::DecodeCache> decode_cache = new_decode_cache());

    /// Loads `chain.json` from the data directory, or starts fresh with one explanatory line
    /// when it is missing, unparsable or structurally invalid. A tail torn by a crash during an
    /// append is cut back to the last complete block; a file that still cannot be used is
    /// renamed to `chain.json.corrupt-<seconds>` (never over another) rather than left to be
    /// overwritten by the first change.
    static Blockchain load_or_new(
        std::optional<std::filesystem::path> data_dir, state::ChainConfig config = {},
        LogSink log = log_to_stdout, Clock clock = wall_clock_seconds,
        std::shared_ptr<evmledger::DecodeCache> decode_cache = new_decode_cache());

    /// The blocks, genesis first. Copy the list to keep a view that later changes leave alone.
    const BlockList& blocks() const { return m_blocks; }
    const block::Block& tip() const { return m_tip; }
    const std::optional<std::filesystem::path>& data_dir() const { return m_data_dir; }
    const state::ChainConfig& config() const { return m_config; }
    /// The cache every replay decodes EVM transactions through.
    const std::shared_ptr<evmledger::DecodeCache>& decode_cache() const {
        return m_evm.decode_cache();
    }

    /// The state after lenient replay of every block (rejected actions skipped). Kept up to
    /// date as the chain changes and rebuilt only after loading; identical to a full replay.
    const state::WorldState& world_state();
    /// The balance tree of world_state(), kept with it: proofs without building a tree.
    const state::StateCommitment& state_commitment();

    /// Applies the envelope's action on top of the tip and, when accepted, appends a block
    /// holding it with the resulting state root, persists, and returns the block. A refused
    /// action returns its rejection text and changes nothing.
    util::Result<block::Block> finalize(action::ActionEnvelope envelope);

    /// Appends a peer's block when it extends the tip, hashes correctly, replays strictly and
    /// matches its declared state root (if any). Logs replay and root refusals.
    bool try_append(block::Block block);
    /// try_append for each of `blocks` in turn (moving them out), up to the first one refused;
    /// chain.json is written and flushed once for all of them, so a crash may lose the batch
    /// but never leaves part of a block. Returns how many were appended.
    std::size_t try_append_all(std::span<block::Block> blocks);

    /// Adopts a candidate chain that is longer (or as long with a lower tip hash), structurally
    /// valid and replays strictly with every declared root matching. Logs nothing. When the
    /// candidate holds our blocks up to a recent fork point, only the blocks after it are
    /// checked and replayed, from our state there; the outcome is that of a full replay.
    bool replace_chain(std::vector<block::Block> candidate);
    bool replace_chain(BlockList candidate);

    /// The states of checkpoints that fell out of the recent history since the last call.
    /// Freeing one lets go of every receipt the chain replaced since it was taken, which takes
    /// milliseconds on a long chain: a caller holding a lock around the store takes them and
    /// lets them go after releasing it. States not taken are freed by a later change.
    std::vector<state::WorldState> take_released() { return std::exchange(m_released, {}); }

    /// Genesis first, then each block linked to and indexed after its predecessor with a
    /// correct hash.
    static bool is_structurally_valid(const std::vector<block::Block>& blocks);
    static bool is_structurally_valid(const BlockList& blocks);

    /// Brings chain.json up to date with the chain and flushes it to the device: the blocks
    /// added since the last write are appended in place; anything else (a first write, an
    /// adopted chain, a failed append) replaces the file through chain.json.tmp and a rename.
    /// Failures are logged and never undo the in-memory change.
    void persist();

private:
    /// Replaces the chain with a preferred candidate when it is structurally valid (already
    /// checked when `checked`) and replays strictly with every declared root matching: from our
    /// state at the last block both chains share when the recent history covers it, otherwise
    /// from the empty state. Either way the outcome is that of a full strict replay.
    bool adopt(BlockList candidate, bool checked);

    /// The state after one recent block of the chain, kept so that a candidate sharing our
    /// chain up to there is replayed only past it.
    struct Checkpoint {
        std::size_t index = 0;
        std::string hash;
        state::WorldState state;
    };
    /// What a replay of recent blocks leaves behind: checkpoints every m_checkpoint_every
    /// blocks among the last m_checkpoint_every * m_checkpoints_kept, and for each of those
    /// blocks the balance leaves it changed, which is what the state root needs to go back
    /// from the tip to an earlier block.
    struct Recent {
        std::deque<Checkpoint> checkpoints;
        /// keys[j] belongs to block keys_from + j; the last one is the tip's.
        std::deque<std::vector<std::string>> keys;
        std::size_t keys_from = 1;
    };
    /// Strict replay of `blocks` from the empty state, checking declared roots; nothing when
    /// an action is refused or a root differs, with `failed_at` set to that block's position.
    struct Replayed {
        state::WorldState state;
        state::StateCommitment commitment;
        Recent recent;
    };
    std::optional<Replayed> strict_replay(const BlockList& blocks, std::size_t& failed_at) const;
    /// True when our state at block `shared - 1` can be had from the recent history.
    bool can_replay_from(std::size_t shared) const;
    /// adopt() from the fork point: `candidate` holds our first `shared` blocks.
    bool adopt_from_fork(BlockList candidate, std::size_t shared);
    /// Keeps what the recent history needs of block `index` of `chain`: the leaves it changed
    /// and, at a checkpoint height near enough to the tip, the state after it (`s`).
    void record(Recent& recent, const BlockList& chain, std::size_t index,
                const state::WorldState& s, std::vector<std::string> keys) const;
    /// Drops history older than the last m_checkpoint_every * m_checkpoints_kept blocks of a
    /// chain of `length` blocks; the dropped checkpoints' states go to `released` when given.
    void trim(Recent& recent, std::size_t length,
              std::vector<state::WorldState>* released = nullptr) const;
    /// Puts the state back to that of our tip, from the newest checkpoint (or from the empty
    /// state while the chain is no longer than the history spans).
    void rebuild_tip_state();
    /// try_append without writing chain.json or a snapshot.
    bool append_unwritten(block::Block block);
    /// After finalize or try_append put a block on the tip.
    void appended(std::vector<std::string> keys);
    void log(std::string_view line) const;
    state::WorldState& cached_state();
    /// Writes a snapshot of the tip state in the background when enough blocks have passed
    /// since the last one; reports how the previous write went.
    void maybe_snapshot();
    /// Takes the snapshot beside a freshly loaded chain (its checked header, its state being
    /// decoded) as the starting state when the block it was taken at is on the chain; logs why
    /// not otherwise.
    void load_snapshot(util::Result<SnapshotHeader> snapshot,
                       std::future<util::Result<state::WorldState>>& decoded);
    /// Appends the unwritten blocks to chain.json (first cutting off any blocks of a chain we
    /// left); false (file state unknown) on any failure.
    bool append_to_file();
    /// Before the chain is replaced by one that shares its first `shared` blocks with ours:
    /// chain.json keeps those of them it holds, and only the rest is written.
    void keep_persisted(std::size_t shared);
    void rewrite_file();
    /// Moves an unusable chain file out of the way so that no write replaces it.
    void set_aside(const std::filesystem::path& path);

    BlockList m_blocks;
    /// The last block, parsed: most callers look at it.
    block::Block m_tip;
    std::optional<std::filesystem::path> m_data_dir;
    state::ChainConfig m_config;
    /// Runs the EVM transactions of every block this store applies.
    evmledger::EvmRunner m_evm;
    LogSink m_log;
    Clock m_clock;
    /// Lenient-replay state of m_blocks, with its changes tracked, and the tree of its
    /// balances; both empty until first needed after loading.
    std::optional<state::WorldState> m_state;
    std::optional<state::StateCommitment> m_commitment;
    /// How many leading blocks are known to replay strictly with every declared root matching
    /// (a chain read from a file is only checked for structure). Only a candidate that shares
    /// no more than these with us may start from our state.
    std::size_t m_verified = 1;
    /// The longest chain whose first replay after loading checks every block from genesis as a
    /// strict replay would (longer ones are checked only past a snapshot of a checked chain).
    static constexpr std::size_t kCheckedFromGenesis = 10'000;
    Recent m_recent;
    /// Checkpoint states dropped from m_recent, until take_released() (a few at most).
    std::vector<state::WorldState> m_released;
    std::size_t m_last_replayed = 0;
    /// Two states 1,024 blocks apart: forks up to 1,024 blocks deep (often up to 2,047) start
    /// from one. Each costs a copy of the state every 1,024 blocks and its memory; a state of
    /// 20,000 token and 20,000 EVM accounts copies into about 6 MB in about as long as 1,000
    /// blocks take to replay, so a closer spacing would cost our own blocks more than it saves
    /// an adoption.
    std::size_t m_checkpoint_every = 1024;
    std::size_t m_checkpoints_kept = 2;
    /// How many leading blocks of the chain chain.json holds, and its length in bytes, as last
    /// written or loaded; 0 when unknown, so the next write replaces the file whole. After an
    /// adoption the file may go on with blocks of the chain we left: m_kept_end is where the
    /// last block it shares with ours ends, and the next write cuts the file there.
    std::size_t m_persisted_blocks = 0;
    std::uint64_t m_file_bytes = 0;
    std::uint64_t m_kept_end = 0;
    /// The mapping chain.json was loaded through, while blocks still borrow text from it: the
    /// file is never cut or overwritten under those bytes.
    std::weak_ptr<const MappedFile> m_mapping;
    /// Set when an unusable chain.json could not be moved aside: writing would destroy it.
    bool m_write_blocked = false;

    /// The state snapshot loaded at start-up: replay starts after its block.
    struct StartState {
        std::size_t index = 0;
        state::WorldState state;
    };
    std::optional<StartState> m_start;
    /// Blocks between state snapshots (0: none), and the block of the last one written or
    /// loaded.
    std::uint64_t m_snapshot_every = 10'000;
    std::optional<std::pair<std::size_t, std::string>> m_snapshot_at;
    struct SnapshotJob;
    struct JobDeleter {
        void operator()(SnapshotJob* job) const;
    };
    std::unique_ptr<SnapshotJob, JobDeleter> m_snapshot_job;

public:
    /// How many blocks pass between state snapshots (0 turns them off). Tests and benchmarks
    /// shorten it.
    void set_snapshot_interval(std::uint64_t blocks) { m_snapshot_every = blocks; }
    /// How often the recent history keeps a state (every `every` blocks, the last `kept` of
    /// them; 0 for either keeps none and every adoption replays the whole candidate). Applies
    /// from the next change. Tests and benchmarks change it.
    void set_fork_history(std::size_t every, std::size_t kept) {
        m_checkpoint_every = every;
        m_checkpoints_kept = kept;
    }
    /// How many blocks the last replace_chain that got as far as replaying applied, ours on the
    /// way to the fork point included: what an adoption cost. Tests and benchmarks read it.
    std::size_t blocks_replayed_by_last_adoption() const { return m_last_replayed; }
    /// Waits for a snapshot being written in the background.
    void wait_for_snapshot();
    /// Writes the state snapshot of our tip into `dir` now, on this thread: what a node that
    /// stopped at this block would have left beside its chain.json. Tools that write chains for
    /// tests and benchmarks use it.
    util::Status write_snapshot(const std::filesystem::path& dir);
};

/// The file beside chain.json that holds the state snapshot.
inline constexpr std::string_view kSnapshotFile = "state.snapshot";

/// The chain-choice rule, the one place it is written: a chain of `length` blocks ending in
/// `tip_hash` beats one of `other_length` blocks ending in `other_tip_hash` when it is longer,
/// or as long with the lower tip hash (byte-wise), so equally long chains converge on one tip.
bool prefers(std::uint64_t length, std::string_view tip_hash, std::uint64_t other_length,
             std::string_view other_tip_hash);

/// The first `max_bytes` of an id, shortened to whole UTF-8 characters.
std::string_view short_id(std::string_view id, std::size_t max_bytes = 8);

}  // namespace blockchain
