#pragma once

#include <thread>
#include <vector>

#include "network/asio.hpp"

namespace network {

/// The node's asynchronous runtime: one I/O context (sockets and timers) run by a pool of
/// worker threads. Tasks are coroutines spawned onto `executor()`. Beside it, one background
/// thread at the lowest scheduling priority runs bulk work that everything else may overtake
/// (making and sending the text of long replies), spawned onto `background_executor()`.
class Runtime {
public:
    /// Whether a runtime has the background thread.
    enum class Background { thread, none };

    /// Starts `threads` worker threads (0 means one per processor core) and, unless told
    /// otherwise, the background thread. The workers are named `name` (at most 15 characters)
    /// and run `niceness` steps below the process's priority. Throws std::system_error when the
    /// operating system refuses a thread.
    explicit Runtime(unsigned threads = 0, const char* name = "runtime", int niceness = 0,
                     Background background = Background::thread);
    /// Stops the context and joins the workers (unfinished tasks are dropped).
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return m_context.get_executor(); }
    /// Runs nothing on a runtime made without the background thread.
    asio::any_io_executor background_executor() { return m_background.get_executor(); }
    std::size_t thread_count() const { return m_threads.size(); }

    /// Stops the context and joins the workers now; what was posted to it from then on never
    /// runs, and is let go when the runtime is destroyed.
    void stop_and_join();

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    std::vector<std::thread> m_threads;
    /// Declared after the main context: its unfinished tasks (which may own sockets of the main
    /// context) are dropped while that context still exists.
    asio::io_context m_background{1};
    asio::executor_work_guard<asio::io_context::executor_type> m_background_work{
        m_background.get_executor()};
    std::thread m_background_thread;
};

/// Runs `job` as a task on `executor` and blocks the calling thread until it ends, returning
/// its result or rethrowing its exception. For threads that are not runtime workers (the HTTP
/// thread, main); called from a worker it would only waste that worker while it waits.
template <typename T>
T run_to_completion(const asio::any_io_executor& executor, asio::awaitable<T> job) {
    return asio::co_spawn(executor, std::move(job), asio::use_future).get();
}

/// Completion for detached tasks: an escaping exception becomes one line on standard error
/// (tagged with `what`) instead of ending a worker thread.
struct LogFailure {
    const char* what;
    void operator()(const std::exception_ptr& error) const;
};

}  // namespace network
