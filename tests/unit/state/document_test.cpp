#include "state/document.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace state_test;
using state::WorldState;

TEST(StateDocument, EmptyStateByteForByte) {
    const std::string expected =
        "{\n"
        "  \"balances\": {},\n"
        "  \"pool\": {\n"
        "    \"reserve_a\": 0,\n"
        "    \"reserve_b\": 0,\n"
        "    \"total_lp_shares\": 0,\n"
        "    \"lp_shares\": {}\n"
        "  },\n"
        "  \"mark_price\": 0,\n"
        "  \"positions\": {},\n"
        "  \"koru\": {\n"
        "    \"name\": \"Vantorel KORU\",\n"
        "    \"symbol\": \"KORU\",\n"
        "    \"total_supply\": 0,\n"
        "    \"balances\": {},\n"
        "    \"allowances\": {}\n"
        "  },\n"
        "  \"evm\": {\n"
        "    \"accounts\": {},\n"
        "    \"receipts\": {}\n"
        "  }\n"
        "}";
    const std::string doc = state::state_document(WorldState{});
    EXPECT_EQ(doc, expected);
    EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 21);
}

TEST(StateDocument, EveryMemberFilled) {
    WorldState s;
    APPLY_OK(s, (action::Transfer{"a", "b", 5}));
    APPLY_OK(s, (action::AmmAddLiquidity{"p", 1010, 1020}));
    APPLY_OK(s, (action::PerpSetMarkPrice{100}));
    APPLY_OK(s, (action::PerpOpen{"t", action::PositionSide::Short, 1000, 100}));
    APPLY_OK(s, (action::PerpOpen{"u", action::PositionSide::Long, 1, 1}));
    APPLY_OK(s, (action::PerpClose{"u"}));
    s.koru.total_supply = 18446744073709551615ULL;
    s.koru.balances["k\"q"] = 18446744073709551615ULL;
    s.koru.allowances["o"]["s"] = 0;
    s.balances["min"] = std::numeric_limits<std::int64_t>::min();
    evmledger::EvmAccountData contract{(util::Uint128{1} << 64) + 1, 2, {1, 2}, {{"0x0", "0x1"}}};
    s.evm.accounts["0x" + std::string(40, 'a')] = contract;
    s.evm.receipts.insert_or_assign(
        "0x" + std::string(64, 'b'),
        {9, "0xf", "0xe", std::nullopt, true, 21000, "0x", {{"0xe", {"0x1"}, "0x"}}});

    const std::string expected = R"({
  "balances": {
    "a": -5,
    "b": 5,
    "min": -9223372036854775808,
    "u": 1
  },
  "pool": {
    "reserve_a": 1010,
    "reserve_b": 1020,
    "total_lp_shares": 1014,
    "lp_shares": {
      "p": 1014
    }
  },
  "mark_price": 100,
  "positions": {
    "t": {
      "side": "Short",
      "size": 1000,
      "entry_price": 100,
      "margin": 100
    }
  },
  "koru": {
    "name": "Vantorel KORU",
    "symbol": "KORU",
    "total_supply": 18446744073709551615,
    "balances": {
      "k\"q": 18446744073709551615
    },
    "allowances": {
      "o": {
        "s": 0
      }
    }
  },
  "evm": {
    "accounts": {
      "0xaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa": {
        "balance": 18446744073709551617,
        "nonce": 2,
        "code": [
          1,
          2
        ],
        "storage": {
          "0x0": "0x1"
        }
      }
    },
    "receipts": {
      "0xbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {
        "block_index": 9,
        "from": "0xf",
        "to": "0xe",
        "contract_address": null,
        "success": true,
        "gas_used": 21000,
        "output": "0x",
        "logs": [
          {
            "address": "0xe",
            "topics": [
              "0x1"
            ],
            "data": "0x"
          }
        ]
      }
    }
  }
})";
    EXPECT_EQ(state::state_document(s), expected);
}

TEST(StateDocument, EmptiedPoolKeepsProvider) {
    WorldState s;
    APPLY_OK(s, (action::AmmAddLiquidity{"p", 4, 9}));
    APPLY_OK(s, (action::AmmRemoveLiquidity{"p", 6}));
    const std::string doc = state::state_document(s);
    EXPECT_NE(doc.find(R"(  "pool": {
    "reserve_a": 0,
    "reserve_b": 0,
    "total_lp_shares": 0,
    "lp_shares": {
      "p": 0
    }
  },)"),
              std::string::npos)
        << doc;
}

TEST(StateDocument, ParsesAsJsonWithAllMembers) {
    WorldState s;
    APPLY_OK(s, (action::Transfer{"a", "b", 5}));
    APPLY_OK(s, mint(alice().pub, 10));
    const auto parsed = util::json::parse(state::state_document(s));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    std::vector<std::string> names;
    for (const auto& [name, value] : parsed->members)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"balances", "pool", "mark_price", "positions",
                                               "koru", "evm"}));
    EXPECT_EQ(parsed->find("koru")->find("balances")->find(alice().pub)->text, "10");
}

}  // namespace
