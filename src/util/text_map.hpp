#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util {

/// The ledger's maps, keyed by text. Ordered by key bytes (unsigned, a prefix first): lookups
/// take a string_view without building a key, the state document comes out the same on every
/// node, and the state root can take its leaves in order without sorting them.
template <typename V>
using TextMap = std::map<std::string, V, std::less<>>;

/// The keys of balance entries that may have changed since the state root was last brought up
/// to date, so the root rehashes only those leaves. Bookkeeping, not ledger: two states compare
/// equal whatever their notes say, and nothing is noted until a root keeper switches it on.
class ChangedKeys {
public:
    void note(std::string_view key) {
        if (m_on)
            m_keys.emplace_back(key);
    }
    void switch_on() { m_on = true; }
    std::vector<std::string> take() { return std::exchange(m_keys, {}); }
    bool operator==(const ChangedKeys&) const { return true; }

private:
    bool m_on = false;
    std::vector<std::string> m_keys;
};

}  // namespace util
