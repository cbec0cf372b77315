#pragma once

// What the benches that drive a real node share: starting the node on free loopback ports,
// reading its CPU time, one blocking JSON POST for set-up steps, percentiles and main().

#include "network/asio.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

/// `p` percent into `sorted` (0 when empty).
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto at = static_cast<std::size_t>(static_cast<double>(sorted.size()) * p / 100.0);
    return sorted[std::min(sorted.size() - 1, at)];
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline unsigned short free_port() {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

/// The CPU time one thread of a process has used, in clock ticks.
struct ThreadTicks {
    std::string name;
    std::uint64_t ticks = 0;
};

/// The node under test, started on free loopback ports with its output in a file, stopped by PID.
class NodeProcess {
public:
    NodeProcess(const std::string& bin, const std::string& log) : m_log(log) {
        using Clock = std::chrono::steady_clock;
        rpc_port = free_port();
        const std::string rpc = std::to_string(rpc_port);
        const std::string p2p = std::to_string(free_port());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> args{bin, "--rpc-port", rpc, "--p2p-port", p2p};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + bin);
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (slurp(log).find("RPC listening") == std::string::npos) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                throw std::runtime_error("node exited early:\n" + slurp(log));
            if (Clock::now() > deadline)
                throw std::runtime_error("node did not start");
            usleep(20000);
        }
    }
    ~NodeProcess() {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    /// User + system CPU seconds the node has used so far.
    double cpu_seconds() const {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i)
            fields >> skip;
        double user = 0, system = 0;
        fields >> user >> system;
        return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    /// User + system CPU ticks of each of the node's threads so far, by thread id.
    std::map<std::string, ThreadTicks> thread_ticks() const {
        std::map<std::string, ThreadTicks> out;
        const std::string task = "/proc/" + std::to_string(pid) + "/task";
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
            const std::string stat = slurp(entry.path().string() + "/stat");
            const auto open = stat.find('(');
            const auto close = stat.rfind(')');
            // The thread ended between the listing and the read.
            if (open == std::string::npos || close == std::string::npos || close < open)
                continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string skip;
            for (int i = 0; i < 11; ++i)
                fields >> skip;
            std::uint64_t user = 0, system = 0;
            fields >> user >> system;
            out[entry.path().filename().string()] = {stat.substr(open + 1, close - open - 1),
                                                     user + system};
        }
        return out;
    }

    /// CPU seconds used so far by the node's threads, summed by thread name.
    std::map<std::string, double> thread_cpu() const {
        std::map<std::string, double> out;
        for (const auto& [id, thread] : thread_ticks())
            out[thread.name] +=
                static_cast<double>(thread.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        return out;
    }

    std::string output() const { return slurp(m_log); }

    pid_t pid = 0;
    unsigned short rpc_port = 0;

private:
    std::string m_log;
};

/// One blocking JSON POST for the set-up steps.
inline std::string post(unsigned short port, const std::string& target, const std::string& body) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::string_body> request{http::verb::post, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::content_type, "application/json");
    request.body() = body;
    request.prepare_payload();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response.body();
}

/// The path of the node executable next to a bench in build/bench/.
inline std::string default_node_bin() {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
    return exe.substr(0, exe.rfind('/')) + "/../vantorel-chain";
}

/// A bench's main: `run()`'s exit status, or 1 after printing what it threw (a bad option, a
/// node that would not start).
template <class Run>
int run_main(const char* name, Run run) {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace bench
