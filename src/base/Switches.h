// Start-up switches: tuning and debugging settings that units read from the environment once, before main.
//
// The values live in one process-wide record, read on the start-up thread the first time any unit asks for it
// (possibly from another unit's static initialiser) and in any case before main (a static initialiser of this
// unit asks). Changing the environment later, e.g. with setenv inside the process, has no effect. The record is
// never written after it is read, so threads read it without a lock. None of these switches is in any usage.
//
// Kinds: a presence switch is on when its variable is set, whatever its text (even "0"); a number switch is the
// base-10 strtol of its text (leading number, rest ignored, no error; empty text gives 0) or its default when
// unset; a text switch is its text or its default.
#pragma once

#include <optional>
#include <string>

struct StartupSwitches {
    // UMI consensus context
    bool debug_local_realign = false;                   // presence
    long skip_group_index = 0;                          // number
    bool debug_tag_match_umi = false;                   // presence "debug_tag_match" (the consensus context's copy)
    std::optional<std::string> model_locus_min_depth;   // text, converted by its unit on first use
    // read-cluster voting, soft-clip polishing, barcode and UMI grouping
    std::string gs_tag = "XZ";                          // text
    bool debug_polish_sc = false;                       // presence
    bool debug_tag_match_grouping = false;              // presence "debug_tag_match" (the grouping's copy)
    long subgroup_coop_grpsize = 500;                   // number: smallest barcode subgroup split into tasks
    long subgroup_coop_stepsize = 50000;                // number: item comparisons of one subgroup task
    long subgroup_by_seg_stepsize = 1000;               // number: items of one segment-pass task
    long umi_ecc_mm_klen = 15;                          // number: k of the barcode minimizers
    long umi_ecc_mm_w = 5;                              // number: k-mers of one minimizer window
    // Smith-Waterman engines
    long swdbg = 0;                                     // number
    long stitch = 1;                                    // number
    long swcap = 0;                                     // number: Smith-Waterman capture records to write
    // BAM and CRAM index lookup, CRAM reference cache and codec
    bool disable_bam_max_bin = false;                   // presence
    long cram_bai_query_merge = 0;                      // number
    long cram_ref_cache_size = 16;                      // number
    long cram_ref_cache_len_min = 16384;                // number
    long cram_ref_cache_total_len_max = 0;              // number
    long cram_dumpstat = 0;                             // number
    long cram_ref_preload = 0;                          // number
    // read cache window
    long MIN_FILL_SIZE = 0;                             // number
    long MIN_SKIP_DIST = 8192;                          // number
    // duplicate marking: padding of the far-mate fetch intervals
    long large_span_intv_padding = 200;                 // number
    // pair-HMM engine of the worker threads (an engine name; unset: the best for the processor)
    std::optional<std::string> phmm;                    // text
    // hybrid-selection metrics: per-target depths on the standard error stream
    bool debugDump = false;                             // presence
    // haplotype callers: debug loci ("region,region#flags")
    std::optional<std::string> dbgloc;                  // text
    // indel realigner: debug bit mask (also allows the driver's interval option)
    std::optional<std::string> dbglevel;                // text
    // amplicon primer trimming: every accepted primer alignment on the standard error stream
    long dbg_amplicon_sw = 0;                           // number
    // HTTP client proxies
    std::optional<std::string> http_proxy;              // text
    std::optional<std::string> HTTP_PROXY;              // text
    std::optional<std::string> no_proxy;                // text
    std::optional<std::string> NO_PROXY;                // text
    // HTTP client: seconds to wait for a connection or for bytes to read or room to write; the CA file that
    // verifies HTTPS servers instead of the system's store
    long TESSARIN_HTTP_TIMEOUT = 60;                    // number
    std::optional<std::string> TESSARIN_CA_FILE;        // text
    // object stores: the regional endpoint domains (beginning with ".") and the instance-metadata addresses
    // (host[:port]); unset: the public values
    std::optional<std::string> TESSARIN_S3_DOMAIN;      // text
    std::optional<std::string> TESSARIN_OSS_DOMAIN;     // text
    std::optional<std::string> TESSARIN_AWS_METADATA;   // text
    std::optional<std::string> TESSARIN_ALIYUN_METADATA;  // text

    // A record read from the environment as it is now (the process-wide record is one such read, kept).
    static StartupSwitches fromEnvironment();
};

// The process-wide record, read once.
const StartupSwitches& startupSwitches();
