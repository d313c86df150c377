/*
 * Checks how environment variables become startup switches: the defaults when unset, how each kind
 * of text is read, and that the shared instance is not read again later. The first two tests call
 * fromEnvironment(), which reads the environment as it is at that moment, while the last uses
 * startupSwitches(). The environment belongs to the whole process, so each test changes it through
 * an EnvScope that puts it back at the end.
 */
#include "base/Switches.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

namespace {

// Sets environment variables for one scope and restores them afterwards.
class EnvScope {
public:
    void set(const char* name, const char* value) {
        remember(name);
        setenv(name, value, 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }
    ~EnvScope() {
        for (auto& [name, value] : saved_) {
            // The flag tells a variable that was set to empty text from one that was not set; the
            // first is restored as empty, the second removed.
            if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
            else unsetenv(name.c_str());
        }
    }
private:
    void remember(const char* name) {
        // Only the first change saves a value. Saving again on a second change would record the
        // test's own text as the original.
        if (saved_.count(name)) return;
        const char* v = getenv(name);
        // The text is copied because a later setenv or unsetenv may invalidate the pointer from
        // getenv.
        saved_[name] = {v != nullptr, v ? v : ""};
    }
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

const char* const kAll[] = {"debug_local_realign", "skip_group_index", "debug_tag_match", "model_locus_min_depth",
                            "gs_tag", "debug_polish_sc", "swdbg", "stitch", "disable_bam_max_bin",
                            "cram_bai_query_merge", "cram_ref_cache_size", "cram_ref_cache_len_min",
                            "cram_ref_cache_total_len_max", "cram_dumpstat", "cram_ref_preload", "MIN_FILL_SIZE",
                            "MIN_SKIP_DIST", "http_proxy", "HTTP_PROXY"};

TEST(Switches, DefaultsWhenUnset) {
    EnvScope env;
    // A variable left set by the caller's shell would otherwise replace a default and fail the
    // checks below.
    for (const char* name : kAll) env.unset(name);
    StartupSwitches s = StartupSwitches::fromEnvironment();
    EXPECT_FALSE(s.debug_local_realign);
    EXPECT_EQ(s.skip_group_index, 0);
    EXPECT_FALSE(s.debug_tag_match_umi);
    EXPECT_FALSE(s.model_locus_min_depth.has_value());
    EXPECT_EQ(s.gs_tag, "XZ");
    EXPECT_FALSE(s.debug_polish_sc);
    EXPECT_FALSE(s.debug_tag_match_grouping);
    EXPECT_EQ(s.swdbg, 0);
    EXPECT_EQ(s.stitch, 1);
    EXPECT_FALSE(s.disable_bam_max_bin);
    EXPECT_EQ(s.cram_bai_query_merge, 0);
    EXPECT_EQ(s.cram_ref_cache_size, 16);
    EXPECT_EQ(s.cram_ref_cache_len_min, 16384);
    EXPECT_EQ(s.cram_ref_cache_total_len_max, 0);
    EXPECT_EQ(s.cram_dumpstat, 0);
    EXPECT_EQ(s.cram_ref_preload, 0);
    EXPECT_EQ(s.MIN_FILL_SIZE, 0);
    EXPECT_EQ(s.MIN_SKIP_DIST, 8192);
    EXPECT_FALSE(s.http_proxy.has_value());
    EXPECT_FALSE(s.HTTP_PROXY.has_value());
}

TEST(Switches, KindsOfSwitch) {
    EnvScope env;
    env.set("MIN_SKIP_DIST", "");           // number of nothing: 0
    env.set("MIN_FILL_SIZE", "4096bytes");  // leading number, rest ignored
    env.set("stitch", "0");
    env.set("cram_ref_cache_size", "-3");
    env.set("swdbg", "junk");               // no number: 0, no error
    env.set("debug_tag_match", "0");        // presence: on, whatever the text
    env.set("disable_bam_max_bin", "");
    env.set("gs_tag", "YG");
    env.set("model_locus_min_depth", "50");
    env.set("HTTP_PROXY", "socks5://proxy:1080");
    StartupSwitches s = StartupSwitches::fromEnvironment();
    // Set to empty is not the same as unset: the result is 0 and not the default 8192.
    EXPECT_EQ(s.MIN_SKIP_DIST, 0);
    EXPECT_EQ(s.MIN_FILL_SIZE, 4096);
    EXPECT_EQ(s.stitch, 0);
    EXPECT_EQ(s.cram_ref_cache_size, -3);
    EXPECT_EQ(s.swdbg, 0);
    // The single variable debug_tag_match turns on both this field and the next.
    EXPECT_TRUE(s.debug_tag_match_umi);
    EXPECT_TRUE(s.debug_tag_match_grouping);
    EXPECT_TRUE(s.disable_bam_max_bin);
    EXPECT_EQ(s.gs_tag, "YG");
    // This switch keeps its text unparsed, so it compares with "50" and not with a number.
    EXPECT_EQ(s.model_locus_min_depth, "50");
    EXPECT_EQ(s.HTTP_PROXY, "socks5://proxy:1080");
}

TEST(Switches, ReadOnceBeforeMain) {
    const StartupSwitches& before = startupSwitches();
    // The values are copied because before and after refer to the same object, and comparing those
    // two would prove nothing.
    long skip = before.MIN_SKIP_DIST;
    std::string tag = before.gs_tag;
    EnvScope env;
    // The new text must differ from the current value, or a second reading would go unnoticed: if
    // skip is already 12345, 54321 is set.
    env.set("MIN_SKIP_DIST", skip == 12345 ? "54321" : "12345");
    env.set("gs_tag", tag == "QQ" ? "RR" : "QQ");
    const StartupSwitches& after = startupSwitches();
    EXPECT_EQ(&before, &after);
    EXPECT_EQ(after.MIN_SKIP_DIST, skip);
    EXPECT_EQ(after.gs_tag, tag);
}

}  // namespace
