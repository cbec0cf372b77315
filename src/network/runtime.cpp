#include "network/runtime.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace network {

Runtime::Runtime(unsigned threads, const char* name, int niceness)
    : m_context(threads == 0 ? static_cast<int>(std::max(1U, std::thread::hardware_concurrency()))
                             : static_cast<int>(threads)),
      m_work(m_context.get_executor()) {
    if (threads == 0)
        threads = std::max(1U, std::thread::hardware_concurrency());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, name, niceness] {
                // Named so that top, perf and /proc tell the runtime's workers from the HTTP
                // thread.
                pthread_setname_np(pthread_self(), name);
                // On Linux a thread's nice value is its own: this lowers only this worker,
                // relative to where the process runs. A refusal leaves it at the process's
                // priority, which is merely less fair.
                if (niceness != 0) {
                    const auto tid = static_cast<id_t>(gettid());
                    errno = 0;
                    const int current = getpriority(PRIO_PROCESS, tid);
                    if (errno == 0)
                        setpriority(PRIO_PROCESS, tid, current + niceness);
                }
                // A handler that throws must not take the worker down with it.
                for (;;) {
                    try {
                        m_context.run();
                        return;
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "runtime task failed: %s\n", e.what());
                    }
                }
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
    m_context.stop();
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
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
