/*
 * Checks the text builders in api that turn a blockchain::Blockchain or a request body into reply
 * text. Chains are built by finalizing plain transfers, so block n holds the n-th transfer and
 * block 0 is genesis. The header, proof and chain texts are compared byte for byte or by prefix,
 * since member order and indentation are part of each reply. Request bodies are parsed into
 * actions, and their error messages are pinned. The piecewise builders are drained the way a
 * connection drains them: one BodyPieces call per piece, appending to one string until the call
 * returns false.
 */
#include "api/ledger_replies.hpp"

#include <gtest/gtest.h>

#include "crypto/ed25519.hpp"
#include "state/apply.hpp"

namespace {

using namespace std::chrono_literals;

// Returns genesis plus n finalized transfers, so the tip index is n. With n = 4 the blocks are
// 0..4, which is why the header test below expects index 4.
blockchain::Blockchain chain_with_blocks(int n) {
    // The fourth argument always yields 100, so every chain built here gets the same value from
    // it.
    blockchain::Blockchain chain(std::nullopt, {}, nullptr, [] { return std::uint64_t{100}; });
    // Each call's result is discarded, so a transfer that fails to finalize goes unnoticed here.
    for (int i = 0; i < n; ++i)
        (void)chain.finalize(action::ActionEnvelope::make(action::Transfer{"a", "b", 1},
                                                          static_cast<std::uint32_t>(i)));
    return chain;
}

TEST(HeadersRoute, SkipsBlocksAndSortsMembers) {
    auto chain = chain_with_blocks(4);
    // rfind(prefix, 0) == 0 is a starts-with check. The genesis header must open the array with
    // its members in alphabetical order: actions_hash, hash, index, prev_hash, state_root,
    // timestamp. Its prev_hash is 64 zeros and its state_root is null.
    const std::string all = api::headers_text(chain, 0);
    EXPECT_EQ(all.rfind("[\n  {\n    \"actions_hash\": \"" + block::actions_digest({}) +
                            "\",\n    \"hash\": \"" + block::genesis().hash +
                            "\",\n    \"index\": 0,\n    \"prev_hash\": \"" + std::string(64, '0') +
                            "\",\n    \"state_root\": null,\n    \"timestamp\": 0\n  },",
                        0),
              0u)
        << all;
    // Starting from 2 leaves out blocks 0 and 1 but keeps every block up to the tip.
    const std::string tail = api::headers_text(chain, 2);
    EXPECT_EQ(tail.find("\"index\": 0"), std::string::npos);
    EXPECT_NE(tail.find("\"index\": 2"), std::string::npos);
    EXPECT_NE(tail.find("\"index\": 4"), std::string::npos);
    // 5 is one past the tip of 4, so nothing is left. The maximum u64 must also give "[]" rather
    // than wrapping around to an earlier start.
    EXPECT_EQ(api::headers_text(chain, 5), "[]");
    EXPECT_EQ(api::headers_text(chain, 18446744073709551615ull), "[]");
}

TEST(ProofRoutes, FoundAndNotFound) {
    blockchain::Blockchain chain(std::nullopt, {}, nullptr);
    // An unknown or empty key still yields compact JSON with found false, echoing the key.
    EXPECT_EQ(api::koru_proof_text(chain, ""), R"({"found":false,"pubkey":""})");
    // A raw target may hold bytes that are not UTF-8; the reply must stay JSON text.
    EXPECT_EQ(api::koru_proof_text(chain, "k\xff\xfe"),
              "{\"found\":false,\"pubkey\":\"k\xef\xbf\xbd\xef\xbf\xbd\"}");
    // The address is checked before the chain is read, so a null chain is enough to reach the
    // error reply.
    EXPECT_EQ(api::evm_proof_text(nullptr, "xyz"),
              R"({"error":"invalid EVM address","found":false})");
    const std::string upper = "0xABCDEF0000000000000000000000000000000001";
    // Upper-case hex is accepted and echoed in lower case.
    EXPECT_EQ(api::evm_proof_text(&chain, upper),
              R"({"address":"0xabcdef0000000000000000000000000000000001","found":false})");

    // The faucet action lands in block 1, after which the proof is found there with a balance of
    // 10^19 base units.
    ASSERT_TRUE(chain.finalize(action::ActionEnvelope::make(action::EvmFaucet{upper}, 0)));
    const std::string reply = api::evm_proof_text(&chain, upper);
    EXPECT_EQ(
        reply.rfind(
            R"({"address":"0xabcdef0000000000000000000000000000000001","balance":"10000000000000000000","block_hash":")",
            0),
        0u)
        << reply;
    EXPECT_NE(reply.find(R"("block_index":1,"found":true,"proof":[)"), std::string::npos);
    // The proof names the tip's state root, which must exist after block 1.
    EXPECT_NE(reply.find(",\"state_root\":\"" + *chain.tip().state_root + "\"}"),
              std::string::npos);
}

TEST(NativeRoutes, BodiesBecomeActions) {
    // Object fields may come in any order and unknown members such as "x" are ignored. An array
    // body is read by position instead, as the amm_swap case shows.
    auto transfer =
        api::action_from_body(api::Route::transfer, R"({"to":"b","amount":5,"from":"a","x":0})");
    ASSERT_TRUE(transfer) << transfer.error();
    EXPECT_EQ(*transfer, action::Action(action::Transfer{"a", "b", 5}));
    EXPECT_EQ(*api::action_from_body(api::Route::amm_swap, R"(["t", 3, true, 1])"),
              action::Action(action::AmmSwap{"t", 3, true, 1}));

    // A negative number, a fraction and a quoted number are all refused as not a u64, each with a
    // line and column.
    for (const std::string amount : {"-1", "1.5", "\"5\""}) {
        auto bad = api::action_from_body(api::Route::transfer,
                                         R"({"from":"a","to":"b","amount":)" + amount + "}");
        ASSERT_FALSE(bad);
        EXPECT_NE(bad.error().find("expected u64 at line 1 column"), std::string::npos)
            << bad.error();
    }
    EXPECT_EQ(api::action_from_body(api::Route::perps_close, "{}").error(),
              "missing field `trader` at line 1 column 2");
    // An empty body and trailing text after a complete object are both parse failures.
    EXPECT_FALSE(api::action_from_body(api::Route::transfer, ""));
    EXPECT_FALSE(
        api::action_from_body(api::Route::transfer, R"({"from":"a","to":"b","amount":1} x)"));

    struct Side {
        std::string side;
        std::optional<action::PositionSide> ok;
        std::string error;
    };
    // The side is matched without regard to case. The error message echoes the side lower-cased,
    // so "BUY" is reported as "buy".
    const Side sides[] = {
        {"LONG", action::PositionSide::Long, ""},
        {"Short", action::PositionSide::Short, ""},
        {"long", action::PositionSide::Long, ""},
        {"up", std::nullopt, "side must be \"long\" or \"short\", got \"up\""},
        {"BUY", std::nullopt, "side must be \"long\" or \"short\", got \"buy\""},
    };
    for (const auto& s : sides) {
        auto a =
            api::action_from_body(api::Route::perps_open, R"({"trader":"t","side":")" + s.side +
                                                              R"(","size":2,"margin":3})");
        if (s.ok) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, action::Action(action::PerpOpen{"t", *s.ok, 2, 3}));
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), s.error);
        }
    }
    // Body errors come before the side check; a side that is no string is a type error.
    EXPECT_EQ(
        api::action_from_body(api::Route::perps_open, R"({"trader":"t","side":"up","size":2})")
            .error(),
        "missing field `margin` at line 1 column 35");
    // A numeric side fails as a type error while parsing the body, not with the side message.
    EXPECT_NE(api::action_from_body(api::Route::perps_open,
                                    R"({"trader":"t","side":1,"size":2,"margin":3})")
                  .error()
                  .find("expected a string"),
              std::string::npos);
    EXPECT_EQ(*api::action_from_body(api::Route::perps_open, R"(["t","short",2,3])"),
              action::Action(action::PerpOpen{"t", action::PositionSide::Short, 2, 3}));
}

// Only ERC-20 actions are checked. A recipient counts as EVM-shaped whether it is written as 0x
// plus 40 hex digits or as 40 bare hex digits.
TEST(NativeRoutes, EvmShapedRecipientsOfTokenActionsAreRefused) {
    const std::string evm = "0x" + std::string(40, 'a');
    const std::string bare = std::string(40, 'B');
    EXPECT_TRUE(api::reject_if_evm_shaped_recipient(action::Erc20Transfer{"f", evm, 1, "", ""}));
    EXPECT_TRUE(api::reject_if_evm_shaped_recipient(action::Erc20Mint{"m", bare, 1, "", ""}));
    EXPECT_TRUE(api::reject_if_evm_shaped_recipient(action::Erc20Approve{"o", evm, 1, "", ""}));
    EXPECT_TRUE(
        api::reject_if_evm_shaped_recipient(action::Erc20TransferFrom{"s", "f", evm, 1, "", ""}));
    // For TransferFrom only the third field is checked, so an EVM-shaped second field passes.
    EXPECT_FALSE(
        api::reject_if_evm_shaped_recipient(action::Erc20TransferFrom{"s", evm, "t", 1, "", ""}));
    EXPECT_FALSE(api::reject_if_evm_shaped_recipient(action::Transfer{"f", evm, 1}));
    // An upper-case 0X prefix does not count as EVM-shaped.
    EXPECT_FALSE(api::reject_if_evm_shaped_recipient(
        action::Erc20Transfer{"f", "0X" + std::string(40, 'a'), 1, "", ""}));
}

TEST(NativeRoutes, RepliesEscapeErrors) {
    EXPECT_EQ(
        api::success_text(std::string(64, 'a'), 7),
        R"({"success":true,"action_id":")" + std::string(64, 'a') + R"(","finalized_index":7})");
    // The error text is JSON-escaped, both the quotes and the newline.
    EXPECT_EQ(api::failure_text("got \"up\"\n"), R"({"success":false,"error":"got \"up\"\n"})");
}

TEST(ChainRoute, IndentedBlocks) {
    blockchain::Blockchain chain(std::nullopt, {}, nullptr);
    // Unlike the header route, the chain route keeps the block's own member order: index,
    // timestamp, prev_hash, actions, state_root, hash.
    EXPECT_EQ(api::chain_text(chain),
              "[\n  {\n    \"index\": 0,\n    \"timestamp\": 0,\n    \"prev_hash\": \"" +
                  std::string(64, '0') +
                  "\",\n    \"actions\": [],\n    \"state_root\": null,\n    \"hash\": \"" +
                  block::genesis().hash + "\"\n  }\n]");
}

TEST(ChainRoute, PiecesJoinToTheTextWrittenInOnePass) {
    // Enough blocks for several pieces, so that the seams between them are tested.
    auto chain = chain_with_blocks(600);
    // The single-pass reference text, written with the same writer setting the chain route uses.
    util::json::Writer one_pass(true);
    one_pass.begin_array();
    for (const auto& b : chain.blocks())
        block::write(one_pass, b);
    one_pass.end_array();
    const std::string expected = one_pass.take();
    ASSERT_GT(expected.size(), 3 * api::kTextPieceBytes);

    struct Case {
        const char* name;
        api::BodyPieces pieces;
        std::string whole;
    };
    const Case cases[] = {
        {"chain", api::chain_text_pieces(chain.blocks()), expected},
        {"headers from 100", api::headers_text_pieces(chain.blocks(), 100),
         api::headers_text(chain, 100)},
        {"headers past the tip", api::headers_text_pieces(chain.blocks(), 601), "[]"},
        // A text made beforehand (the state document), shared rather than copied.
        {"shared text", api::text_pieces(std::make_shared<const std::string>(expected)), expected},
        {"one piece exactly",
         api::text_pieces(std::make_shared<const std::string>(api::kTextPieceBytes, 'x')),
         std::string(api::kTextPieceBytes, 'x')},
        {"empty text", api::text_pieces(std::make_shared<const std::string>()), ""},
    };
    for (const auto& c : cases) {
        std::string joined;
        std::size_t calls = 0;
        // Each call appends the next piece to joined and returns whether more remain. calls counts
        // only the calls that returned true.
        for (api::BodyPieces pieces = c.pieces;; ++calls) {
            const std::size_t before = joined.size();
            const bool more = pieces(joined);
            // Each piece but the last is about a piece long, never the whole text at once.
            if (!more)
                break;
            // A piece may overrun kTextPieceBytes, but by less than one more piece.
            EXPECT_LT(joined.size() - before, 2 * api::kTextPieceBytes) << c.name;
        }
        EXPECT_EQ(joined, c.whole) << c.name;
        // A text no longer than one piece comes back in a single call returning false. That covers
        // both a text of exactly kTextPieceBytes and the empty text.
        EXPECT_EQ(calls > 0, c.whole.size() > api::kTextPieceBytes) << c.name;
    }
    // A reply made whole has the same body and no pieces left.
    api::Reply reply = api::json_reply({});
    reply.pieces = api::chain_text_pieces(chain.blocks());
    // make_whole drains the pieces into body and leaves pieces empty.
    api::make_whole(reply);
    EXPECT_EQ(reply.body, expected);
    EXPECT_FALSE(reply.pieces);
}

}  // namespace
