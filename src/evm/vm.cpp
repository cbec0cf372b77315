#include "evm/vm.hpp"

#include <algorithm>

#include "evm/keccak.hpp"
#include "precompiles/precompiles.hpp"

namespace evm {

bool Vm::is_precompile(const Address& address) const {
    for (int i = 0; i < 19; ++i)
        if (address.bytes[i] != 0)
            return false;
    const std::uint64_t n = address.bytes[19];
    const std::uint64_t max = m_config.revision == Revision::cancun_bls
                                  ? precompiles::kMaxAddress
                                  : precompiles::kMaxCancunAddress;
    return n >= 1 && n <= max;
}

Account& Vm::account(const Address& address) {
    auto it = m_accounts.find(address);
    if (it != m_accounts.end())
        return it->second;
    Account& a = m_accounts[address];
    if (auto info = m_view.basic(address)) {
        a.exists = true;
        a.balance = info->balance;
        a.nonce = info->nonce;
        a.code_hash = info->code_hash;
        a.has_storage = info->has_storage;
        if (info->code)
            a.code = std::move(*info->code);
        else if (!(a.code_hash == kEmptyCodeHash))
            a.code = m_view.code_by_hash(a.code_hash);
    }
    // Precompiles are warm from the start of every transaction (EIP-2929).
    a.warm = is_precompile(address);
    return a;
}

StorageSlot& Vm::slot(Account& acc, const Address& address, const Uint256& key) {
    auto it = acc.storage.find(key);
    if (it != acc.storage.end())
        return it->second;
    StorageSlot& s = acc.storage[key];
    // An account created in this transaction starts with empty storage (a creation over
    // non-empty storage is a collision).
    const Uint256 v = acc.created ? Uint256{} : m_view.storage(address, key);
    s.original = v;
    s.current = v;
    return s;
}

const util::Bytes& Vm::code(Account& acc) {
    return acc.code;
}

const CodeAnalysis& Vm::analysis(Account& acc) {
    if (!acc.analysis) {
        auto it = m_cache.entries.find(acc.code_hash);
        if (it != m_cache.entries.end()) {
            acc.analysis = it->second;
        } else {
            auto a = std::make_shared<const CodeAnalysis>(analyze(acc.code));
            if (m_cache.entries.size() > 4096)
                m_cache.entries.clear();
            m_cache.entries.emplace(acc.code_hash, a);
            acc.analysis = std::move(a);
        }
    }
    return *acc.analysis;
}

bool Vm::warm_account(Account& acc) {
    if (acc.warm)
        return false;
    m_journal.push_back({JournalKind::warm_account, &acc, nullptr, nullptr, {}});
    acc.warm = true;
    return true;
}

void Vm::touch(Account& acc) {
    if (acc.touched)
        return;
    m_journal.push_back({JournalKind::touched, &acc, nullptr, nullptr, {}});
    acc.touched = true;
}

void Vm::set_balance(Account& acc, const Uint256& value) {
    m_journal.push_back({JournalKind::balance, &acc, nullptr, nullptr, acc.balance});
    acc.balance = value;
    if (!acc.exists) {
        m_journal.push_back({JournalKind::exists, &acc, nullptr, nullptr, {}});
        acc.exists = true;
    }
    touch(acc);
}

void Vm::set_nonce(Account& acc, std::uint64_t nonce) {
    m_journal.push_back({JournalKind::nonce, &acc, nullptr, nullptr, Uint256{acc.nonce}});
    acc.nonce = nonce;
    touch(acc);
}

void Vm::set_storage(StorageSlot& s, const Uint256& value) {
    m_journal.push_back({JournalKind::storage, nullptr, &s, nullptr, s.current});
    s.current = value;
}

void Vm::warm_slot(StorageSlot& s) {
    m_journal.push_back({JournalKind::warm_slot, nullptr, &s, nullptr, {}});
    s.warm = true;
}

void Vm::set_code(Account& acc, util::Bytes new_code) {
    // Code is only ever set on an account created in this transaction, whose code was
    // empty, so undoing it restores empty code.
    m_journal.push_back({JournalKind::code, &acc, nullptr, nullptr, {}});
    acc.code_hash = keccak256(new_code);
    acc.code = std::move(new_code);
    acc.analysis.reset();
    touch(acc);
}

Uint256 Vm::transient_load(const Address& address, const Uint256& key) {
    auto it = m_transient.find(TransientKey{address, key});
    return it == m_transient.end() ? Uint256{} : it->second;
}

void Vm::transient_store(const Address& address, const Uint256& key, const Uint256& value) {
    Uint256& v = m_transient[TransientKey{address, key}];
    m_journal.push_back({JournalKind::transient, nullptr, nullptr, &v, v});
    v = value;
}

void Vm::transfer(Account& from, Account& to, const Uint256& value) {
    set_balance(from, from.balance - value);
    set_balance(to, to.balance + value);
}

void Vm::revert(const Snapshot& s) {
    while (m_journal.size() > s.journal) {
        const JournalEntry& e = m_journal.back();
        switch (e.kind) {
            case JournalKind::balance:
                e.account->balance = e.prev;
                break;
            case JournalKind::nonce:
                e.account->nonce = e.prev.low();
                break;
            case JournalKind::storage:
                e.slot->current = e.prev;
                break;
            case JournalKind::transient:
                *e.transient = e.prev;
                break;
            case JournalKind::warm_account:
                e.account->warm = false;
                break;
            case JournalKind::warm_slot:
                e.slot->warm = false;
                break;
            case JournalKind::touched:
                e.account->touched = false;
                break;
            case JournalKind::exists:
                e.account->exists = false;
                break;
            case JournalKind::created:
                e.account->created = false;
                break;
            case JournalKind::destructed:
                e.account->destructed = false;
                break;
            case JournalKind::code:
                e.account->code.clear();
                e.account->code_hash = kEmptyCodeHash;
                e.account->analysis.reset();
                break;
        }
        m_journal.pop_back();
    }
    m_logs.resize(s.logs);
    m_refund = s.refund;
}

Uint256* Vm::stack_for(int depth) {
    auto& slot = m_cache.stacks[static_cast<std::size_t>(depth)];
    if (!slot)
        slot = std::make_unique_for_overwrite<StackSpace>();
    // Uint256 is an implicit-lifetime type: the byte array provides its objects.
    return reinterpret_cast<Uint256*>(slot->bytes);
}

util::Bytes& Vm::memory_for(int depth) {
    return m_cache.memories[static_cast<std::size_t>(depth)];
}

CallResult Vm::call(const Message& msg) {
    const Snapshot snap = snapshot();
    Account& target = account(msg.recipient);
    touch(target);
    // A zero-value call brings nothing into existence: the touch above only matters for
    // removing empty accounts at the end (EIP-161).
    if ((msg.kind == CallKind::call || msg.kind == CallKind::callcode) && !msg.value.is_zero())
        transfer(account(msg.caller), target, msg.value);

    CallResult result;
    if (is_precompile(msg.code_address)) {
        const auto& p = precompiles::get(msg.code_address.bytes[19]);
        const std::uint64_t cost = p.gas(msg.input);
        if (cost > static_cast<std::uint64_t>(msg.gas) || !p.run(msg.input, result.output)) {
            result.outcome = Outcome::halt;
            result.halt_reason = cost > static_cast<std::uint64_t>(msg.gas)
                                     ? HaltReason::out_of_gas
                                     : HaltReason::precompile_failure;
            result.gas_left = 0;
            result.output.clear();
        } else {
            result.gas_left = msg.gas - static_cast<std::int64_t>(cost);
        }
    } else {
        Account& code_account =
            msg.code_address == msg.recipient ? target : account(msg.code_address);
        if (code_account.code.empty()) {
            result.gas_left = msg.gas;
        } else {
            // Hold the analysis so a SELFDESTRUCT or code change cannot free it mid-run.
            const CodeAnalysis& a = analysis(code_account);
            std::shared_ptr<const CodeAnalysis> hold = code_account.analysis;
            result = interpret(msg, a);
        }
    }
    if (result.outcome != Outcome::success)
        revert(snap);
    return result;
}

CallResult Vm::create(const Message& msg, const Address& address) {
    const Snapshot snap = snapshot();
    Account& target = account(address);
    m_journal.push_back({JournalKind::created, &target, nullptr, nullptr, {}});
    target.created = true;
    set_nonce(target, 1);  // EIP-161: contracts start at nonce 1
    if (!target.exists) {
        m_journal.push_back({JournalKind::exists, &target, nullptr, nullptr, {}});
        target.exists = true;
    }
    if (!msg.value.is_zero())
        transfer(account(msg.caller), target, msg.value);

    const CodeAnalysis init = analyze(msg.input);
    Message inner = msg;
    inner.input = {};
    CallResult result = interpret(inner, init);
    if (result.outcome == Outcome::success) {
        util::Bytes& out = result.output;
        const auto deposit = static_cast<std::int64_t>(200 * out.size());
        if (out.size() > kMaxCodeSize) {
            result.outcome = Outcome::halt;
            result.halt_reason = HaltReason::code_size_exceeded;
        } else if (!out.empty() && out[0] == 0xef) {
            result.outcome = Outcome::halt;
            result.halt_reason = HaltReason::invalid_code_prefix;  // EIP-3541
        } else if (result.gas_left < deposit) {
            result.outcome = Outcome::halt;
            result.halt_reason = HaltReason::out_of_gas;
        } else {
            result.gas_left -= deposit;
            set_code(target, out);
        }
        if (result.outcome == Outcome::halt) {
            result.gas_left = 0;
            result.output.clear();
        }
    }
    if (result.outcome != Outcome::success)
        revert(snap);
    return result;
}

}  // namespace evm
