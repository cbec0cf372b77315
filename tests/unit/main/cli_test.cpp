#include "main/cli.hpp"

#include <gtest/gtest.h>

namespace {

// Prepends a program name, so each test vector lists only the options, like a real argv after its
// first entry.
std::variant<cli::Args, cli::Exit> run(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "vantorel-chain");
    return cli::parse(static_cast<int>(argv.size()), argv.data());
}

TEST(Cli, DefaultsAndValues) {
    // With no arguments the ports are 7000 and 8000, peers is empty, no key pair is requested and
    // data_dir is unset.
    auto plain = std::get<cli::Args>(run({}));
    EXPECT_EQ(plain.p2p_port, 7000);
    EXPECT_EQ(plain.rpc_port, 8000);
    EXPECT_EQ(plain.peers, "");
    EXPECT_FALSE(plain.gen_keypair);
    EXPECT_FALSE(plain.data_dir);

    // Both the separate-value and the --name=value forms are accepted, and the port bounds 0 and
    // 65535 are in range.
    auto set = std::get<cli::Args>(run({"--p2p-port", "0", "--rpc-port=65535", "--peers", "a:1",
                                        "--data-dir", "./d", "--gen-keypair"}));
    EXPECT_EQ(set.p2p_port, 0);
    EXPECT_EQ(set.rpc_port, 65535);
    EXPECT_EQ(set.peers, "a:1");
    EXPECT_TRUE(set.gen_keypair);
    EXPECT_EQ(set.data_dir, "./d");
}

TEST(Cli, UsageErrorsExitTwoAndHelpExitsZero) {
    // Out-of-range, negative, hex and non-numeric ports, missing values, unknown or short flags
    // and positional arguments must each exit with status 2 and a non-empty error.
    const std::vector<std::vector<const char*>> bad = {
        {"--rpc-port", "65536"},
        {"--rpc-port", "-1"},
        {"--rpc-port", "0x10"},
        {"--p2p-port", "abc"},
        {"--rpc-port"},
        {"--bogus"},
        {"-p", "1"},
        {"extra"},
        // An empty data directory would print "Persistence: " and fail every save.
        {"--data-dir", ""},
        {"--data-dir="},
        // A value on the key-pair flag must not quietly start a full node instead.
        {"--gen-keypair=false"},
        {"--gen-keypair=0"},
        {"--gen-keypair=no"},
        {"--gen-keypair=true"},
        {"--gen-keypair="},
    };
    for (const auto& argv : bad) {
        auto r = run(argv);
        ASSERT_TRUE(std::holds_alternative<cli::Exit>(r)) << argv[0];
        EXPECT_EQ(std::get<cli::Exit>(r).status, 2) << argv[0];
        EXPECT_FALSE(std::get<cli::Exit>(r).err.empty());
    }
    // Both spellings print help with status 0, and the help must name every option, its value
    // name, the default ports and the peers description.
    for (const char* flag : {"--help", "-h"}) {
        auto help = std::get<cli::Exit>(run({flag}));
        EXPECT_EQ(help.status, 0);
        for (const char* text : {"--p2p-port", "P2P_PORT", "--rpc-port", "RPC_PORT", "--peers",
                                 "PEERS", "--gen-keypair", "--data-dir", "DATA_DIR", "7000", "8000",
                                 "Vantorel Chain", "Comma-separated \"host:port\" list of peers"})
            EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
}

TEST(Cli, PeersAreSplitTrimmedAndBlanksDropped) {
    using V = std::vector<std::string>;
    // Entries are split on commas and trimmed, and blank ones are dropped; a tab alone between
    // commas counts as blank.
    EXPECT_EQ(cli::split_peers(" a:1 ,\t, b:2 ,"), (V{"a:1", "b:2"}));
    // The non-ASCII bytes on either side of c:3 are trimmed as well.
    EXPECT_EQ(cli::split_peers("\xe3\x80\x80"
                               "c:3\xc2\xa0"),
              (V{"c:3"}));
    EXPECT_EQ(cli::split_peers(""), V{});
    EXPECT_EQ(cli::split_peers("  ,  "), V{});
    // Inner spaces are kept; only commas split.
    EXPECT_EQ(cli::split_peers("x y"), (V{"x y"}));
}

TEST(Cli, BannerLines) {
    // Default Args with the faucet flag false produce this whole fixed banner; the second argument
    // of banner switches the faucet line.
    cli::Args args;
    EXPECT_EQ(cli::banner(args, false),
              "=======================================================\n"
              " Vantorel Chain node starting\n"
              " P2P port:    7000\n"
              " RPC port:    8000\n"
              " No PoW -- actions finalize immediately on receipt\n"
              " KORU faucet: disabled (no KORU_TREASURY_PRIVATE_KEY set)\n"
              " Persistence: disabled (in-memory only)\n"
              "=======================================================\n");
    args.rpc_port = 0;
    // A data directory containing a space is printed as given.
    args.data_dir = "./my data";
    const std::string b = cli::banner(args, true);
    EXPECT_NE(b.find("\n RPC port:    0\n"), std::string::npos);
    EXPECT_NE(b.find("\n KORU faucet: enabled\n"), std::string::npos);
    EXPECT_NE(b.find("\n Persistence: ./my data\n"), std::string::npos);
    EXPECT_EQ(cli::keypair_lines("ab", "cd"), "private_key: ab\npublic_key:  cd\n");
}

}  // namespace
