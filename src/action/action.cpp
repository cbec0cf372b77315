/*
 * Converts the Action variant to and from JSON of the shape {"Variant":{"field":value,...}}. The
 * `fields` template lists each record's fields in order, and that one list drives writing,
 * counting and reading, while the write_field and read_field overloads handle each field type.
 * from_json parses the text, read checks the one-key shape, read_variant builds an empty record of
 * the named alternative through default_of, and read_record fills it from an object or a
 * positional array. kVariantNames is indexed by Action::index(), so its order must follow the
 * variant's alternatives.
 */
#include "action/action.hpp"

#include <algorithm>
#include <array>
#include <type_traits>

namespace action {

namespace {

using util::json::Kind;
using util::json::Value;
using util::json::Writer;

/// Visits every field of a record (const or not) in declaration (= serialization) order.
template <typename R, typename F>
void fields(R& a, F&& f) {
    using T = std::remove_const_t<R>;
    // The comma operator calls f in written order, and that order is both the key order on output
    // and the position order in the array form.
    if constexpr (std::is_same_v<T, Transfer>) {
        f("from", a.from), f("to", a.to), f("amount", a.amount);
    } else if constexpr (std::is_same_v<T, AmmAddLiquidity>) {
        f("provider", a.provider), f("amount_a", a.amount_a), f("amount_b", a.amount_b);
    } else if constexpr (std::is_same_v<T, AmmRemoveLiquidity>) {
        f("provider", a.provider), f("lp_shares", a.lp_shares);
    } else if constexpr (std::is_same_v<T, AmmSwap>) {
        f("trader", a.trader), f("amount_in", a.amount_in), f("a_to_b", a.a_to_b),
            f("min_amount_out", a.min_amount_out);
    } else if constexpr (std::is_same_v<T, PerpSetMarkPrice>) {
        f("price", a.price);
    } else if constexpr (std::is_same_v<T, PerpOpen>) {
        f("trader", a.trader), f("side", a.side), f("size", a.size), f("margin", a.margin);
    } else if constexpr (std::is_same_v<T, PerpClose>) {
        f("trader", a.trader);
    } else if constexpr (std::is_same_v<T, PerpLiquidate>) {
        f("trader", a.trader), f("liquidator", a.liquidator);
    } else if constexpr (std::is_same_v<T, Erc20Mint>) {
        f("minter", a.minter), f("to", a.to), f("amount", a.amount), f("pubkey", a.pubkey),
            f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, Erc20Burn>) {
        f("from", a.from), f("amount", a.amount), f("pubkey", a.pubkey), f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, Erc20Transfer>) {
        f("from", a.from), f("to", a.to), f("amount", a.amount), f("pubkey", a.pubkey),
            f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, Erc20Approve>) {
        f("owner", a.owner), f("spender", a.spender), f("amount", a.amount), f("pubkey", a.pubkey),
            f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, Erc20TransferFrom>) {
        f("spender", a.spender), f("from", a.from), f("to", a.to), f("amount", a.amount),
            f("pubkey", a.pubkey), f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, BridgeToEvm>) {
        f("from", a.from), f("to_evm", a.to_evm), f("amount", a.amount), f("pubkey", a.pubkey),
            f("sig", a.sig);
    } else if constexpr (std::is_same_v<T, EvmTransaction>) {
        f("raw_tx", a.raw_tx);
    } else if constexpr (std::is_same_v<T, EvmFaucet>) {
        f("to", a.to);
    } else
        static_assert(sizeof(T) == 0, "record without a field list");
}

// variant_name indexes this by a.index(), so entry i must name alternative i of Action.
constexpr std::array<std::string_view, 16> kVariantNames = {
    "Transfer",          "AmmAddLiquidity", "AmmRemoveLiquidity", "AmmSwap",
    "PerpSetMarkPrice",  "PerpOpen",        "PerpClose",          "PerpLiquidate",
    "Erc20Mint",         "Erc20Burn",       "Erc20Transfer",      "Erc20Approve",
    "Erc20TransferFrom", "BridgeToEvm",     "EvmTransaction",     "EvmFaucet"};

// Turns a runtime index into a default-built alternative by recursing over compile-time indices.
// An index past the end gives a default Action, but read_variant only passes indices it has found
// in kVariantNames.
template <std::size_t I = 0>
Action default_of(std::size_t index) {
    if constexpr (I < std::variant_size_v<Action>) {
        if (index == I)
            return Action(std::in_place_index<I>);
        return default_of<I + 1>(index);
    } else {
        return Action{};
    }
}

void write_field(Writer& w, const std::string& v) {
    w.string(v);
}
void write_field(Writer& w, std::uint64_t v) {
    w.u64(v);
}
void write_field(Writer& w, bool v) {
    w.boolean(v);
}
// A side is written as its name string, never in the tagged object form that read_side also
// accepts.
void write_field(Writer& w, PositionSide v) {
    write(w, v);
}

// Each reader leaves out untouched on failure and passes on the util::json reader's error text.
util::Status read_field(const Value& v, std::string& out) {
    auto r = util::json::read_string(v);
    if (!r)
        return util::fail(r.error());
    out = std::move(*r);
    return {};
}
util::Status read_field(const Value& v, std::uint64_t& out) {
    auto r = util::json::read_u64(v);
    if (!r)
        return util::fail(r.error());
    out = *r;
    return {};
}
util::Status read_field(const Value& v, bool& out) {
    auto r = util::json::read_bool(v);
    if (!r)
        return util::fail(r.error());
    out = *r;
    return {};
}
util::Status read_field(const Value& v, PositionSide& out) {
    auto r = read_side(v);
    if (!r)
        return util::fail(r.error());
    out = *r;
    return {};
}

/// Reads the body of a record, either an object keyed by field name or an array of the
/// field values in declaration order.
template <typename T>
util::Status read_record(const Value& body, T& record, std::string_view variant) {
    // Bounds the seen array below; the longest field list here, Erc20TransferFrom, has six.
    constexpr std::size_t kMaxFields = 8;
    std::size_t count = 0;
    fields(record, [&](std::string_view, auto&) { ++count; });

    // Positional form: for a Transfer, ["a","b",5] sets from, to and amount in that order.
    if (body.kind == Kind::array) {
        util::Status status;
        std::size_t i = 0;
        fields(record, [&](std::string_view, auto& field) {
            // After the first failure later fields are skipped, so the first error is the one
            // returned.
            if (!status)
                return;
            // Too few items: two items for a Transfer give "invalid length 2, ... with 3
            // elements".
            if (i >= body.items.size()) {
                status = util::fail(
                    util::json::at("invalid length " + std::to_string(body.items.size()) +
                                       ", expected struct variant Action::" + std::string(variant) +
                                       " with " + std::to_string(count) + " elements",
                                   body.end));
                return;
            }
            status = read_field(body.items[i++], field);
        });
        // Too many items are refused only after every field has read without error.
        if (status && body.items.size() > count)
            status = util::fail(
                util::json::at("invalid length " + std::to_string(body.items.size()) +
                                   ", expected struct variant Action::" + std::string(variant) +
                                   " with " + std::to_string(count) + " elements",
                               body.end));
        return status;
    }
    if (body.kind != Kind::object)
        return util::fail(
            util::json::at("invalid type: " + util::json::describe(body) +
                               ", expected struct variant Action::" + std::string(variant),
                           body.end));

    // Marks which declaration positions a key has set, for the duplicate and missing checks.
    std::array<bool, kMaxFields> seen{};
    // Plain references rather than structured bindings, which clang 14 (the fuzz build's
    // compiler) cannot capture in the lambda below.
    for (const auto& member : body.members) {
        const std::string& key = member.first;
        const util::json::Value& value = member.second;
        util::Status status;
        std::size_t i = 0;
        // Each member is matched against every field name; a key that matches no field leaves
        // status as it was, so unknown keys are ignored.
        fields(record, [&](std::string_view name, auto& field) {
            // Counted for every field, skipped ones included, so index stays the declaration
            // position.
            const std::size_t index = i++;
            if (!status || name != key)
                return;
            // A repeated key fails, and the error points at the end of the second value.
            if (seen[index]) {
                status = util::fail(
                    util::json::at("duplicate field `" + std::string(name) + "`", value.end));
                return;
            }
            seen[index] = true;
            status = read_field(value, field);
        });
        if (!status)
            return status;
    }
    // Any field no key set is reported, the first one in declaration order, at the body's end.
    util::Status status;
    std::size_t i = 0;
    fields(record, [&](std::string_view name, auto&) {
        if (status && !seen[i])
            status =
                util::fail(util::json::at("missing field `" + std::string(name) + "`", body.end));
        ++i;
    });
    return status;
}

// Gives "expected one of `Transfer`, `AmmAddLiquidity`, ..." with every name in table order.
std::string expected_variants() {
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
        if (i)
            out += ", ";
        out += "`" + std::string(kVariantNames[i]) + "`";
    }
    return out;
}

}  // namespace

std::string_view variant_name(const Action& a) {
    return kVariantNames[a.index()];
}

// Fallback for a value outside both enumerators.
std::string_view side_name(PositionSide side) {
    switch (side) {
        case PositionSide::Long:
            return "Long";
        case PositionSide::Short:
            return "Short";
    }
    return "Long";
}

void write(Writer& w, PositionSide side) {
    w.string(side_name(side));
}

// Always writes the keyed-object form in declaration order, so a record read from an array comes
// back out as an object.
void write(Writer& w, const Action& a) {
    w.begin_object();
    w.key(variant_name(a));
    w.begin_object();
    std::visit(
        [&](const auto& record) {
            fields(record, [&](std::string_view name, const auto& field) {
                w.key(name);
                write_field(w, field);
            });
        },
        a);
    w.end_object();
    w.end_object();
}

std::string to_json(const Action& a) {
    Writer w;
    write(w, a);
    return w.take();
}

std::string to_json_pretty(const Action& a) {
    Writer w(true);
    write(w, a);
    return w.take();
}

// Accepts a side as "Long" or "Short", or tagged as {"Long":null} or {"Short":null}.
util::Result<PositionSide> read_side(const Value& v) {
    const Value* name = &v;
    if (v.kind == Kind::object) {
        // The tagged form needs exactly one member, and its value must be null.
        if (v.members.size() != 1 || v.members[0].second.kind != Kind::null)
            return util::fail(util::json::at(
                "invalid type: " + util::json::describe(v) + ", expected unit variant", v.end));
        // Tagged form: the key names the variant.
        const std::string& key = v.members[0].first;
        if (key == "Long")
            return PositionSide::Long;
        if (key == "Short")
            return PositionSide::Short;
        return util::fail(
            util::json::at("unknown variant `" + key + "`, expected `Long` or `Short`", v.end));
    }
    if (name->kind != Kind::string)
        return util::fail(util::json::at(
            "invalid type: " + util::json::describe(v) + ", expected enum PositionSide", v.end));
    if (v.text == "Long")
        return PositionSide::Long;
    if (v.text == "Short")
        return PositionSide::Short;
    return util::fail(
        util::json::at("unknown variant `" + v.text + "`, expected `Long` or `Short`", v.end));
}

// Linear search for the name; an unknown name gets the full list of expected variants.
util::Result<Action> read_variant(std::string_view variant, const Value& body) {
    std::size_t index = kVariantNames.size();
    for (std::size_t i = 0; i < kVariantNames.size(); ++i)
        if (kVariantNames[i] == variant)
            index = i;
    if (index == kVariantNames.size())
        return util::fail(util::json::at(
            "unknown variant `" + std::string(variant) + "`, " + expected_variants(), body.end));
    // Starts from a default record of the chosen alternative, which read_record then fills in
    // place.
    Action out = default_of(index);
    util::Status status =
        std::visit([&](auto& record) { return read_record(body, record, variant); }, out);
    if (!status)
        return util::fail(status.error());
    return out;
}

// The top level must be an object with exactly one key, so {} and two-key objects are refused.
util::Result<Action> read(const Value& v) {
    if (v.kind != Kind::object || v.members.size() != 1)
        return util::fail(util::json::at("invalid type: " + util::json::describe(v) +
                                             ", expected an object with one variant key",
                                         v.end));
    const auto& [name, body] = v.members[0];
    // Checks the name here as well, so the error points at the outer object rather than the body.
    if (std::find(kVariantNames.begin(), kVariantNames.end(), name) == kVariantNames.end())
        return util::fail(
            util::json::at("unknown variant `" + name + "`, " + expected_variants(), v.end));
    return read_variant(name, body);
}

util::Result<Action> from_json(std::string_view text) {
    auto v = util::json::parse(text);
    if (!v)
        return util::fail(v.error());
    return read(*v);
}

}  // namespace action
