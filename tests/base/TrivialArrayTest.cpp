#include "base/TrivialArray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

namespace {

struct Entry {
    uint64_t key;
    int32_t tag;
};

std::vector<uint64_t> keysOf(const TrivialArray<Entry>& a) {
    std::vector<uint64_t> keys;
    for (const Entry& e : a) keys.push_back(e.key);
    return keys;
}

// Growth keeps every element through many moves of the room; insert and erase keep the others in order at the
// front, in the middle and at the end.
TEST(TrivialArrayTest, GrowsInsertsAndErasesInOrder) {
    TrivialArray<Entry> a;
    EXPECT_TRUE(a.empty());
    std::vector<uint64_t> want;
    for (uint64_t k = 0; k < 100000; ++k) {
        a.push_back({k, (int32_t)k});
        want.push_back(k);
    }
    ASSERT_EQ(a.size(), want.size());
    EXPECT_GE(a.capacity(), a.size());
    EXPECT_EQ(keysOf(a), want);
    EXPECT_EQ(a[99999].tag, 99999);

    a.insert(0, {7000000, 0});
    a.insert(50000, {8000000, 0});
    a.insert(a.size(), {9000000, 0});
    want.insert(want.begin(), 7000000);
    want.insert(want.begin() + 50000, 8000000);
    want.push_back(9000000);
    EXPECT_EQ(keysOf(a), want);

    a.erase(0, 1000);
    a.erase(10, 10);  // empty range: nothing
    a.erase(a.size() - 5, a.size());
    want.erase(want.begin(), want.begin() + 1000);
    want.erase(want.end() - 5, want.end());
    EXPECT_EQ(keysOf(a), want);

    // Cleared, the room stays for the next elements.
    const size_t room = a.capacity();
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), room);
    a.insert(0, {1, 1});
    a.insert(0, {0, 0});
    EXPECT_EQ(keysOf(a), (std::vector<uint64_t>{0, 1}));

    // Room that cannot be had (here: more bytes than a size can count) throws, and the array stays as it was.
    EXPECT_THROW(a.reserve(SIZE_MAX / 4), std::bad_alloc);
    EXPECT_EQ(keysOf(a), (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(a.capacity(), room);
}

// A moved array takes the room with it; elements built in place (emplace_back value-initialised, slot filled
// and committed) sit where the room was reserved.
TEST(TrivialArrayTest, MovesAndFillsInPlace) {
    TrivialArray<Entry> a;
    a.reserve(4);
    Entry* room = a.data();
    Entry& e = a.emplace_back();
    EXPECT_EQ(e.key, 0u);
    EXPECT_EQ(e.tag, 0);
    a.slot() = {5, 5};
    a.commitSlot();
    EXPECT_EQ(&a.back(), room + 1);
    EXPECT_EQ(a.front().key, 0u);
    a.pop_back();
    EXPECT_EQ(a.size(), 1u);

    TrivialArray<Entry> b(std::move(a));
    EXPECT_EQ(b.data(), room);
    EXPECT_EQ(b.size(), 1u);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    a = std::move(b);
    EXPECT_EQ(a.data(), room);
    EXPECT_EQ(keysOf(a), (std::vector<uint64_t>{0}));
}

}  // namespace
