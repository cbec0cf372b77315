/*
 * Turns the command line into either the node's Args or an Exit that carries an exit code and the
 * text to print. parse declares the options with CLI11 but keeps both ports as strings, so after
 * CLI11 has read them, the local parse_port decides which port values are valid. It also refuses
 * an empty --data-dir. A check for "--gen-keypair=" runs before CLI11 sees the arguments. The
 * remaining functions format text: the peer list split on commas, the startup banner and the key
 * pair output.
 */
#include "main/cli.hpp"

#include <CLI/CLI.hpp>

#include "util/utf8.hpp"

namespace cli {

namespace {

constexpr const char* kDescription =
    "Vantorel Chain: a minimal blockchain node with proof-of-work blocks, a gossiping P2P "
    "network, longest-valid-chain sync, and a small HTTP RPC surface for driving it by hand";

/// A port in plain decimal (an optional leading '+', as the usual integer parsers allow).
/// CLI11 would also take hex and octal prefixes, which a port option must not.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Only one '+' is removed, so "+" alone becomes empty and is refused, and "++1" fails on its
    // second '+'.
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // The bound is checked after each digit, so value stays far below 2^32: "65536" reaches 6553 *
    // 10 + 6 = 65536 on its last digit and is refused. Leading zeros pass, so "0080" gives 80.
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Frames a message in the same error, usage and help-hint layout for every refusal, so CLI11's own
// parse errors and the checks below read alike.
std::string usage_error(std::string_view message) {
    std::string out = "error: ";
    out += message;
    out += "\n\nUsage: vantorel-chain [OPTIONS]\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace

std::variant<Args, Exit> parse(int argc, const char* const* argv) {
    Args args;
    CLI::App app(kDescription, "vantorel-chain");
    app.get_formatter()->column_width(30);

    std::string data_dir;
    // The defaults are text too and go through parse_port like any given value.
    std::string p2p_port = "7000";
    std::string rpc_port = "8000";
    app.add_option("--p2p-port", p2p_port,
                   "P2P port this node listens on for other nodes to connect to")
        ->type_name("P2P_PORT")
        ->capture_default_str();
    app.add_option("--rpc-port", rpc_port,
                   "HTTP RPC port for GET /chain, GET /peers, POST /tx, POST /mine")
        ->type_name("RPC_PORT")
        ->capture_default_str();
    app.add_option("--peers", args.peers,
                   "Comma-separated \"host:port\" list of peers to connect out to on startup")
        ->type_name("PEERS")
        ->capture_default_str();
    app.add_flag("--gen-keypair", args.gen_keypair,
                 "One-off mode: print a fresh ed25519 keypair (hex) and exit immediately -- "
                 "doesn't start a node. Used once to mint the KORU treasury key; the wallet "
                 "page generates its own keypairs client-side for everyday accounts, so this "
                 "flag is never needed in normal operation");
    // The option pointer is kept so that whether --data-dir appeared can be told apart from an
    // empty value.
    auto* dir = app.add_option("--data-dir", data_dir,
                               "Directory to persist the chain in (as chain.json). If omitted, "
                               "the chain is purely in-memory and a restart resets it to "
                               "genesis -- the original behavior, still the default")
                    ->type_name("DATA_DIR");

    // CLI11 reads "--gen-keypair=false" as "not set", which would start a full node listening
    // on every interface when the user asked for a one-off key pair; a flag takes no value.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with("--gen-keypair="))
            return Exit{2, {}, usage_error("the flag '--gen-keypair' takes no value")};
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // Help goes into the first text slot with code 0; every refusal puts its message in the
        // second slot with code 2.
        return Exit{0, app.help(), {}};
    } catch (const CLI::ParseError& e) {
        return Exit{2, {}, usage_error(e.what())};
    }
    // Each entry binds an option's name, its text and the Args field it fills, so both ports share
    // one check; --p2p-port is checked first and its fault is the one reported.
    const struct {
        const char* name;
        const std::string& text;
        std::uint16_t& out;
    } ports[] = {{"--p2p-port", p2p_port, args.p2p_port}, {"--rpc-port", rpc_port, args.rpc_port}};
    for (const auto& port : ports) {
        const auto value = parse_port(port.text);
        if (!value)
            return Exit{2,
                        {},
                        usage_error(std::string("invalid value '") + port.text + "' for '" +
                                    port.name + "': expected 0 to 65535")};
        port.out = *value;
    }
    // count() is above zero whenever the option was given, even as "--data-dir=" with nothing
    // after it.
    if (dir->count() > 0) {
        // An empty path would look persistent in the banner while every save fails.
        if (data_dir.empty())
            return Exit{
                2, {}, usage_error("'--data-dir' needs a directory path, not an empty value")};
        args.data_dir = data_dir;
    }
    return args;
}

std::vector<std::string> split_peers(std::string_view peers) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // With "<=", the text after the last comma is also read. "a, ,b," gives "a" and "b", and an
    // empty string gives no peers.
    while (start <= peers.size()) {
        std::size_t comma = peers.find(',', start);
        if (comma == std::string_view::npos)
            comma = peers.size();
        const auto piece = util::trim_unicode_whitespace(peers.substr(start, comma - start));
        if (!piece.empty())
            out.emplace_back(piece);
        start = comma + 1;
    }
    return out;
}

std::string banner(const Args& args, bool treasury_key_set) {
    const std::string rule(55, '=');
    std::string out;
    out += rule + "\n";
    out += " Vantorel Chain node starting\n";
    out += " P2P port:    " + std::to_string(args.p2p_port) + "\n";
    out += " RPC port:    " + std::to_string(args.rpc_port) + "\n";
    out += " No PoW -- actions finalize immediately on receipt\n";
    out += std::string(" KORU faucet: ") +
           (treasury_key_set ? "enabled" : "disabled (no KORU_TREASURY_PRIVATE_KEY set)") + "\n";
    // Without --data-dir the optional stays empty, and the banner says the chain is kept only in
    // memory.
    out += " Persistence: " + (args.data_dir ? *args.data_dir : "disabled (in-memory only)") + "\n";
    out += rule + "\n";
    return out;
}

// The extra space after "public_key:" lines up both values in the same column.
std::string keypair_lines(std::string_view private_key, std::string_view public_key) {
    std::string out = "private_key: ";
    out += private_key;
    out += "\npublic_key:  ";
    out += public_key;
    out += "\n";
    return out;
}

}  // namespace cli
