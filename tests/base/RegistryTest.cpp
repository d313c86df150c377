#include "base/Registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Builder {
    const char* label;
};
struct KeepTag;
struct MultiTag;
struct ReplaceTag;
using KeepRegistry = Registry<const Builder*, RegistryRule::KeepFirst, KeepTag>;
using MultiRegistry = Registry<const Builder*, RegistryRule::Multi, MultiTag>;
using ReplaceRegistry = Registry<const Builder*, RegistryRule::Replace, ReplaceTag>;

const Builder a{"a"}, b{"b"}, c{"c"};

// Registrations from static objects, as the units do before main.
Registration<KeepRegistry> keep1("strand_bias", &a);
Registration<KeepRegistry> keep2("strand_bias", &b);
Registration<MultiRegistry> multi1("DP", &a);
Registration<MultiRegistry> multi2("DP", &b);
Registration<MultiRegistry> multi3("AD", &c);
Registration<ReplaceRegistry> replace1("TNModelRF", &a);
Registration<ReplaceRegistry> replace2("TNModelRF", &b);

TEST(Registry, InsertionRules) {
    // Insert if absent: the first registration stays.
    EXPECT_EQ(KeepRegistry::instance().find("strand_bias"), &a);
    EXPECT_EQ(KeepRegistry::instance().size(), 1u);
    EXPECT_FALSE(KeepRegistry::instance().add("strand_bias", &c));

    // Multimap: every registration stays, in registration order under its key.
    auto [first, last] = MultiRegistry::instance().findAll("DP");
    std::vector<std::string> labels;
    for (auto it = first; it != last; ++it) labels.push_back(it->second->label);
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(MultiRegistry::instance().size(), 3u);
    EXPECT_EQ(MultiRegistry::instance().names(), (std::vector<std::string>{"AD", "DP", "DP"}));

    // Replace: the later registration wins and the entry count does not grow.
    EXPECT_EQ(ReplaceRegistry::instance().find("TNModelRF"), &b);
    EXPECT_EQ(ReplaceRegistry::instance().size(), 1u);

    // Registries of the same value type are distinct by their tag; lookups are exact.
    EXPECT_EQ(KeepRegistry::instance().find("DP"), nullptr);
    EXPECT_EQ(ReplaceRegistry::instance().find("tnmodelrf"), nullptr);
    EXPECT_FALSE(ReplaceRegistry::instance().contains("TNModelGB"));
}

TEST(Registry, ByteOrderAndListing) {
    struct OrderTag;
    using Order = Registry<int, RegistryRule::Replace, OrderTag>;
    for (const char* k : {"b", "B", "a", "ab", "_x", "A"}) Order::instance().add(k, 1);
    // Capitals before small letters, a prefix before its extensions.
    EXPECT_EQ(Order::instance().names(), (std::vector<std::string>{"A", "B", "_x", "a", "ab", "b"}));
    EXPECT_EQ(Order::instance().find("zz"), 0);
    EXPECT_TRUE(isListedGroup(""));
    EXPECT_TRUE(isListedGroup("variant"));
    EXPECT_FALSE(isListedGroup("_internal"));
}

}  // namespace
