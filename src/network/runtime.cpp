#include "network/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace network {

namespace {

/// The niceness of the background thread: the weakest claim on a processor Linux gives a thread
/// that still always makes progress (unlike SCHED_IDLE, which a busy machine can starve).
constexpr int kBackgroundNice = 19;

/// Names the calling thread `name` (so that top, perf and /proc tell the threads apart) and
/// moves it `niceness` steps below the process's priority. On Linux a thread's nice value is
/// its own; a refusal leaves it at the process's priority, which is merely less fair.
void enter_thread(const char* name, int niceness) {
    pthread_setname_np(pthread_self(), name);
    if (niceness == 0)
        return;
    const auto tid = static_cast<id_t>(::gettid());
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0)
        (void)::setpriority(PRIO_PROCESS, tid, current + niceness);
}

/// Runs `context` until it is stopped; a handler that throws must not take the thread down.
void run_context(asio::io_context& context, const char* what) {
    for (;;) {
        try {
            context.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s task failed: %s\n", what, e.what());
        }
    }
}

}  // namespace

Runtime::Runtime(unsigned threads, const char* name, int niceness, Background background)
    : m_context(threads == 0 ? static_cast<int>(std::max(1U, std::thread::hardware_concurrency()))
                             : static_cast<int>(threads)),
      m_work(m_context.get_executor()) {
    if (threads == 0)
        threads = std::max(1U, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, name, niceness] {
                enter_thread(name, niceness);
                run_context(m_context, name);
            });
        }
        if (background == Background::thread) {
            m_background_thread = std::thread([this] {
                enter_thread("background", kBackgroundNice);
                run_context(m_background, "background");
            });
        }
    } catch (...) {
        stop_and_join();
        throw;
    }
}

Runtime::~Runtime() {
    stop_and_join();
}

void Runtime::stop_and_join() {
    m_work.reset();
    m_background_work.reset();
    m_context.stop();
    m_background.stop();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    if (m_background_thread.joinable())
        m_background_thread.join();
}

void LogFailure::operator()(const std::exception_ptr& error) const {
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s failed: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "%s failed\n", what);
    }
}

}  // namespace network
