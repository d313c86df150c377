/*
 * Environment variables are read once into a single record that the rest of the program shares.
 * Three small readers cover the kinds of switch: set or not, a decimal number with a fallback, and
 * optional text. The record is built on the first request or during this unit's static
 * initialisation, whichever comes first, and is constant from then on.
 */
#include "base/Switches.h"

#include <cstdlib>

namespace {

// Only presence counts: a variable set to "0" or to nothing still turns the switch on.
bool presence(const char* name) { return getenv(name) != nullptr; }

long number(const char* name, long fallback) {
    const char* v = getenv(name);
    // The fallback applies only when the variable is unset. Text that does not start with a
    // decimal number gives 0, "12x" gives 12, and "0x10" gives 0 because the base is fixed at 10.
    return v ? strtol(v, nullptr, 10) : fallback;
}

std::optional<std::string> text(const char* name) {
    const char* v = getenv(name);
    // Copies the characters, since a later change to the environment may invalidate the pointer
    // from getenv. A variable set to nothing gives an empty string, distinct from nullopt.
    return v ? std::optional<std::string>(v) : std::nullopt;
}

// Reads the record before main even when no unit asks for it earlier, so that a setenv made later by the
// program cannot change what any unit sees.
[[maybe_unused]] const StartupSwitches& readAtStartup = startupSwitches();

}  // namespace

StartupSwitches StartupSwitches::fromEnvironment() {
    StartupSwitches s;
    // In start-up order.
    s.debug_local_realign = presence("debug_local_realign");
    // The field's value in the new record serves as its own fallback, so an unset variable leaves
    // the default as it was. The other numeric switches follow this pattern, except where a
    // literal is passed.
    s.skip_group_index = number("skip_group_index", s.skip_group_index);
    // The variable debug_tag_match feeds two fields, this one and debug_tag_match_grouping below,
    // so setting it turns on both.
    s.debug_tag_match_umi = presence("debug_tag_match");
    s.model_locus_min_depth = text("model_locus_min_depth");
    // Assigned only when the variable is set, even if to nothing; otherwise the field keeps its
    // initial value.
    if (auto tag = text("gs_tag")) s.gs_tag = *tag;
    s.debug_polish_sc = presence("debug_polish_sc");
    s.debug_tag_match_grouping = presence("debug_tag_match");
    s.subgroup_coop_grpsize = number("subgroup_coop_grpsize", s.subgroup_coop_grpsize);
    s.subgroup_coop_stepsize = number("subgroup_coop_stepsize", s.subgroup_coop_stepsize);
    s.subgroup_by_seg_stepsize = number("subgroup_by_seg_stepsize", s.subgroup_by_seg_stepsize);
    s.umi_ecc_mm_klen = number("umi_ecc_mm_klen", s.umi_ecc_mm_klen);
    s.umi_ecc_mm_w = number("umi_ecc_mm_w", s.umi_ecc_mm_w);
    s.swdbg = number("swdbg", s.swdbg);
    s.stitch = number("stitch", s.stitch);
    s.swcap = number("swcap", s.swcap);
    s.disable_bam_max_bin = presence("disable_bam_max_bin");
    s.cram_bai_query_merge = number("cram_bai_query_merge", s.cram_bai_query_merge);
    s.cram_ref_cache_size = number("cram_ref_cache_size", s.cram_ref_cache_size);
    s.cram_ref_cache_len_min = number("cram_ref_cache_len_min", s.cram_ref_cache_len_min);
    s.cram_ref_cache_total_len_max = number("cram_ref_cache_total_len_max", s.cram_ref_cache_total_len_max);
    s.cram_dumpstat = number("cram_dumpstat", s.cram_dumpstat);
    s.cram_ref_preload = number("cram_ref_preload", s.cram_ref_preload);
    s.MIN_FILL_SIZE = number("MIN_FILL_SIZE", s.MIN_FILL_SIZE);
    s.MIN_SKIP_DIST = number("MIN_SKIP_DIST", s.MIN_SKIP_DIST);
    s.large_span_intv_padding = number("large_span_intv_padding", s.large_span_intv_padding);
    s.phmm = text("phmm");
    s.debugDump = presence("debugDump");
    s.dbgloc = text("dbgloc");
    s.dbglevel = text("dbglevel");
    s.dbg_amplicon_sw = number("dbg_amplicon_sw", s.dbg_amplicon_sw);
    // Both spellings are stored separately, so which one wins is left to the code that reads the
    // record.
    s.http_proxy = text("http_proxy");
    s.HTTP_PROXY = text("HTTP_PROXY");
    s.no_proxy = text("no_proxy");
    s.NO_PROXY = text("NO_PROXY");
    s.TESSARIN_HTTP_TIMEOUT = number("TESSARIN_HTTP_TIMEOUT", 60);
    s.TESSARIN_CA_FILE = text("TESSARIN_CA_FILE");
    s.TESSARIN_S3_DOMAIN = text("TESSARIN_S3_DOMAIN");
    s.TESSARIN_OSS_DOMAIN = text("TESSARIN_OSS_DOMAIN");
    s.TESSARIN_AWS_METADATA = text("TESSARIN_AWS_METADATA");
    s.TESSARIN_ALIYUN_METADATA = text("TESSARIN_ALIYUN_METADATA");
    return s;
}

const StartupSwitches& startupSwitches() {
    // A function-local static is built on first use, so static constructors of other units can
    // call this before this unit's own statics exist. Concurrent first calls still build it once.
    static const StartupSwitches switches = StartupSwitches::fromEnvironment();
    return switches;
}
