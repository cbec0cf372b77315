#pragma once

#include <future>
#include <system_error>
#include <utility>

namespace util {

/// Runs `f(args...)` on a thread of its own, or, when no thread can be started, when the result
/// is first asked for: work split over threads for speed must never fail for want of one.
template <class F, class... Args>
auto run_alongside(F&& f, Args&&... args) {
    try {
        return std::async(std::launch::async, std::forward<F>(f), std::forward<Args>(args)...);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::forward<F>(f), std::forward<Args>(args)...);
    }
}

}  // namespace util
