#include "util/shared_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Map = util::SharedMap<int>;
using Oracle = std::map<std::string, int, std::less<>>;

std::vector<std::pair<std::string, int>> contents(const Map& m) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [k, v] : m)
        out.emplace_back(k, v);
    return out;
}

std::vector<std::pair<std::string, int>> contents(const Oracle& m) {
    return {m.begin(), m.end()};
}

/// Many insertions (new keys, and new values for old ones) in random order, with copies taken
/// along the way: each copy must still hold exactly what the map held when it was taken, and
/// finds must agree with a std::map, for present and absent keys alike.
TEST(SharedMap, CopiesKeepWhatTheyHeldWhileTheOriginalGrows) {
    std::mt19937 rng(7);
    Map map;
    Oracle oracle;
    std::vector<std::pair<Map, Oracle>> copies;
    for (int i = 0; i < 3000; ++i) {
        const std::string key = "k" + std::to_string(rng() % 2000);
        const int value = static_cast<int>(rng() % 1000);
        map.insert_or_assign(key, value);
        oracle.insert_or_assign(key, value);
        if (i % 250 == 0)
            copies.emplace_back(map, oracle);
    }
    ASSERT_EQ(map.size(), oracle.size());
    EXPECT_EQ(contents(map), contents(oracle));
    for (const auto& [copy, then] : copies) {
        ASSERT_EQ(copy.size(), then.size());
        EXPECT_EQ(contents(copy), contents(then));
    }
    for (int k = -5; k < 2005; ++k) {
        const std::string key = "k" + std::to_string(k);
        const auto found = map.find(key);
        const auto expected = oracle.find(key);
        ASSERT_EQ(found == map.end(), expected == oracle.end()) << key;
        if (expected != oracle.end()) {
            EXPECT_EQ(found->second, expected->second) << key;
        }
    }
}

/// Keys are ordered as std::string orders them also where they agree on their first 16 bytes
/// or more, where one is a prefix of another, and where they hold zero or high bytes.
TEST(SharedMap, KeysThatShareLongPrefixesOrderAsStrings) {
    const std::string hash_like = "0x" + std::string(20, 'a');
    std::vector<std::string> keys = {
        "",        std::string(1, '\0'), "0x",           "0x1", std::string("0x\0", 3),
        hash_like, hash_like + "0",      hash_like + "1"};
    for (const std::size_t cut : {15U, 16U, 17U})
        for (const char last : {'\0', 'a', 'b', '\x7f', '\x80', '\xff'})
            keys.push_back(hash_like.substr(0, cut) + last);
    std::mt19937 rng(3);
    for (int i = 0; i < 40; ++i)
        keys.push_back(hash_like.substr(0, 14) + static_cast<char>(rng()) +
                       std::string(rng() % 4, static_cast<char>(rng())));
    std::shuffle(keys.begin(), keys.end(), rng);

    Map map;
    Oracle oracle;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        map.insert_or_assign(keys[i], static_cast<int>(i));
        oracle.insert_or_assign(keys[i], static_cast<int>(i));
    }
    EXPECT_EQ(contents(map), contents(oracle));
    for (const std::string& key : keys)
        for (const std::string& probe : {key, key + '\0', key.substr(0, key.size() / 2)}) {
            const auto found = map.find(probe);
            const auto expected = oracle.find(probe);
            ASSERT_EQ(found == map.end(), expected == oracle.end());
            if (expected != oracle.end()) {
                EXPECT_EQ(found->second, expected->second);
            }
        }
}

/// Iteration may start at any found key and carries on in key order to the end, as a std::map's
/// does (readers page through receipts that way).
TEST(SharedMap, IterationFromAFoundKeyVisitsTheRestInOrder) {
    Map map;
    Oracle oracle;
    // Ascending and descending runs: the shapes that unbalanced trees degrade on.
    for (int i = 0; i < 200; ++i) {
        const std::string up =
            "a" + std::string(3 - std::to_string(i).size(), '0') + std::to_string(i);
        const std::string down = "b" + std::to_string(1000 - i);
        for (const auto& key : {up, down}) {
            map.insert_or_assign(key, i);
            oracle.insert_or_assign(key, i);
        }
    }
    for (const auto& [key, value] : oracle) {
        std::vector<std::string> ours, theirs;
        for (auto it = map.find(key); it != map.end(); ++it)
            ours.push_back(it->first);
        for (auto it = oracle.find(key); it != oracle.end(); ++it)
            theirs.push_back(it->first);
        ASSERT_EQ(ours, theirs) << key;
    }
}

TEST(SharedMap, EqualityComparesContentsNotSharing) {
    Map a, b;
    for (const char* k : {"x", "y", "z"})
        a.insert_or_assign(k, 1);
    for (const char* k : {"z", "x", "y"})
        b.insert_or_assign(k, 1);
    EXPECT_EQ(a, b);  // built apart, in another order
    Map c = a;
    EXPECT_EQ(a, c);
    c.insert_or_assign("y", 2);
    EXPECT_NE(a, c);  // same keys, one value differs
    EXPECT_EQ(a.find("y")->second, 1);
    c = a;
    c.insert_or_assign("w", 1);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(Map(), Map());
}

/// Copies are read on other threads while the original keeps inserting (a state snapshot is
/// written in the background while blocks are applied). ThreadSanitizer checks this one.
TEST(SharedMap, CopiesAreReadOnOtherThreadsWhileTheOriginalGrows) {
    Map map;
    for (int i = 0; i < 1000; ++i)
        map.insert_or_assign("k" + std::to_string(i), i);
    const Map copy = map;
    std::thread reader([&] {
        long sum = 0;
        for (int round = 0; round < 20; ++round)
            for (const auto& [k, v] : copy)
                sum += v;
        EXPECT_EQ(sum, 20L * 999 * 1000 / 2);
    });
    for (int i = 0; i < 5000; ++i)
        map.insert_or_assign("k" + std::to_string(i % 1500), -i);
    reader.join();
    EXPECT_EQ(map.size(), 1500u);
}

}  // namespace
