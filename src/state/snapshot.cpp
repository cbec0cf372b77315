#include "state/snapshot.hpp"

#include <cstdint>
#include <cstring>

namespace state {

namespace {

class Out {
public:
    void u8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u128(Uint128 v) {
        u64(static_cast<std::uint64_t>(v));
        u64(static_cast<std::uint64_t>(v >> 64));
    }
    void text(std::string_view s) {
        u64(s.size());
        m_out.append(s);
    }
    std::string take() { return std::move(m_out); }

private:
    std::string m_out;
};

class In {
public:
    explicit In(std::string_view bytes) : m_in(bytes) {}
    bool ok() const { return m_ok; }
    bool done() const { return m_ok && m_in.empty(); }

    std::uint8_t u8() {
        if (m_in.empty())
            return fail_zero<std::uint8_t>();
        const auto v = static_cast<std::uint8_t>(m_in.front());
        m_in.remove_prefix(1);
        return v;
    }
    std::uint64_t u64() {
        if (m_in.size() < 8)
            return fail_zero<std::uint64_t>();
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v |= std::uint64_t{static_cast<std::uint8_t>(m_in[static_cast<std::size_t>(i)])}
                 << (8 * i);
        m_in.remove_prefix(8);
        return v;
    }
    Uint128 u128() {
        const Uint128 lo = u64();
        const Uint128 hi = u64();
        return lo | hi << 64;
    }
    std::string text() {
        const std::uint64_t n = u64();
        if (n > m_in.size())
            return fail_zero<std::string>();
        std::string s(m_in.substr(0, static_cast<std::size_t>(n)));
        m_in.remove_prefix(static_cast<std::size_t>(n));
        return s;
    }
    /// A count of items each at least `min_bytes` long: never more than the bytes left allow.
    std::uint64_t count(std::size_t min_bytes) {
        const std::uint64_t n = u64();
        if (n > m_in.size() / min_bytes)
            return fail_zero<std::uint64_t>();
        return n;
    }

private:
    template <class T>
    T fail_zero() {
        m_ok = false;
        m_in = {};
        return T{};
    }
    std::string_view m_in;
    bool m_ok = true;
};

template <class Map, class Put>
void put_map(Out& o, const Map& m, Put put) {
    o.u64(m.size());
    for (const auto& [k, v] : m) {
        o.text(k);
        put(v);
    }
}

template <class Map, class Get>
void get_map(In& in, Map& m, Get get) {
    const std::uint64_t n = in.count(9);
    for (std::uint64_t i = 0; i < n && in.ok(); ++i) {
        std::string k = in.text();
        typename Map::mapped_type v = get();
        m.emplace_hint(m.end(), std::move(k), std::move(v));
    }
}

void put_optional(Out& o, const std::optional<std::string>& s) {
    o.u8(s ? 1 : 0);
    if (s)
        o.text(*s);
}

std::optional<std::string> get_optional(In& in) {
    if (in.u8() == 0)
        return std::nullopt;
    return in.text();
}

}  // namespace

std::string encode_state(const WorldState& s) {
    Out o;
    put_map(o, s.balances, [&](std::int64_t v) { o.u64(static_cast<std::uint64_t>(v)); });
    o.u64(s.pool.reserve_a);
    o.u64(s.pool.reserve_b);
    o.u64(s.pool.total_lp_shares);
    put_map(o, s.pool.lp_shares, [&](std::uint64_t v) { o.u64(v); });
    o.u64(s.mark_price);
    put_map(o, s.positions, [&](const Position& p) {
        o.u8(p.side == action::PositionSide::Long ? 0 : 1);
        o.u64(p.size);
        o.u64(p.entry_price);
        o.u64(p.margin);
    });
    o.text(s.koru.name);
    o.text(s.koru.symbol);
    o.u64(s.koru.total_supply);
    put_map(o, s.koru.balances, [&](std::uint64_t v) { o.u64(v); });
    put_map(o, s.koru.allowances, [&](const TextMap<std::uint64_t>& m) {
        put_map(o, m, [&](std::uint64_t v) { o.u64(v); });
    });
    put_map(o, s.evm.accounts, [&](const evmledger::EvmAccountData& a) {
        o.u128(a.balance);
        o.u64(a.nonce);
        o.text(std::string_view(reinterpret_cast<const char*>(a.code.data()), a.code.size()));
        put_map(o, a.storage, [&](const std::string& v) { o.text(v); });
    });
    put_map(o, s.evm.receipts, [&](const evmledger::EvmReceipt& r) {
        o.u64(r.block_index);
        o.text(r.from);
        put_optional(o, r.to);
        put_optional(o, r.contract_address);
        o.u8(r.success ? 1 : 0);
        o.u64(r.gas_used);
        o.text(r.output);
        o.u64(r.logs.size());
        for (const auto& l : r.logs) {
            o.text(l.address);
            o.u64(l.topics.size());
            for (const auto& t : l.topics)
                o.text(t);
            o.text(l.data);
        }
    });
    return o.take();
}

util::Result<WorldState> decode_state(std::string_view bytes) {
    In in(bytes);
    WorldState s;
    get_map(in, s.balances, [&] { return static_cast<std::int64_t>(in.u64()); });
    s.pool.reserve_a = in.u64();
    s.pool.reserve_b = in.u64();
    s.pool.total_lp_shares = in.u64();
    get_map(in, s.pool.lp_shares, [&] { return in.u64(); });
    s.mark_price = in.u64();
    get_map(in, s.positions, [&] {
        Position p;
        p.side = in.u8() == 0 ? action::PositionSide::Long : action::PositionSide::Short;
        p.size = in.u64();
        p.entry_price = in.u64();
        p.margin = in.u64();
        return p;
    });
    s.koru.name = in.text();
    s.koru.symbol = in.text();
    s.koru.total_supply = in.u64();
    get_map(in, s.koru.balances, [&] { return in.u64(); });
    get_map(in, s.koru.allowances, [&] {
        TextMap<std::uint64_t> m;
        get_map(in, m, [&] { return in.u64(); });
        return m;
    });
    get_map(in, s.evm.accounts, [&] {
        evmledger::EvmAccountData a;
        a.balance = in.u128();
        a.nonce = in.u64();
        const std::string code = in.text();
        a.code.assign(code.begin(), code.end());
        get_map(in, a.storage, [&] { return in.text(); });
        return a;
    });
    get_map(in, s.evm.receipts, [&] {
        evmledger::EvmReceipt r;
        r.block_index = in.u64();
        r.from = in.text();
        r.to = get_optional(in);
        r.contract_address = get_optional(in);
        r.success = in.u8() != 0;
        r.gas_used = in.u64();
        r.output = in.text();
        const std::uint64_t logs = in.count(24);
        for (std::uint64_t i = 0; i < logs && in.ok(); ++i) {
            evmledger::EvmLog l;
            l.address = in.text();
            const std::uint64_t topics = in.count(8);
            for (std::uint64_t t = 0; t < topics && in.ok(); ++t)
                l.topics.push_back(in.text());
            l.data = in.text();
            r.logs.push_back(std::move(l));
        }
        return r;
    });
    if (!in.done())
        return util::fail(in.ok() ? "trailing bytes after the state" : "the state ends early");
    return s;
}

}  // namespace state
