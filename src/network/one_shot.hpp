#pragma once

#include <concepts>
#include <memory>
#include <type_traits>

namespace network {

/// A move-only, call-once holder of any completion handler taking `Args...`. Used to park
/// suspended coroutines (lock waiters). Asio 1.81's
/// any_completion_handler would do, but its converting constructor also accepts a non-const
/// lvalue of its own type and then wraps itself without end.
template <typename... Args>
class OneShot {
public:
    OneShot() = default;
    template <typename Handler>
    requires(!std::same_as<std::decay_t<Handler>, OneShot>) explicit OneShot(Handler handler)
        : m_impl(std::make_unique<Impl<Handler>>(std::move(handler))) {}

    explicit operator bool() const { return m_impl != nullptr; }

    /// Calls the handler; the holder is empty afterwards.
    void operator()(Args... args) {
        auto impl = std::move(m_impl);
        impl->call(std::move(args)...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(Args... args) = 0;
    };
    template <typename Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void call(Args... args) override { std::move(handler)(std::move(args)...); }
        Handler handler;
    };

    std::unique_ptr<Base> m_impl;
};

}  // namespace network
