/*
 * Turns texts that name BAM flags, by number or abbreviation, into bit masks and tests reads
 * against them. Two grammars exist: ReadFlagFilter takes a mask and the values the masked flag may
 * have, AlgoFlagFilterModifier an ordered list of drop and pass entries. combineFlagEntries folds
 * such a list into a mode and a mask; the filter starts it from an empty mask, parseReadFlagMask
 * from a default one. The name table serves both the parsing and the help output.
 */
#include "readdata/filters/ReadFlagMask.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/HelpTopics.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"

// The loops over this table stop at the row with a null abbr, so that row must stay last; the help
// prints the rows in this order. A bit above 0x800 would also need a wider kAllFlags.
const ReadFlagName readFlagNames[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
    {nullptr, 0, nullptr},
};

namespace {

constexpr uint32_t kAllFlags = 0xfff;

// A number below 2^31 (any strtoul base; text after the digits ignored), or -1.
int64_t flagNumber(const std::string& token) {
    const unsigned lo = 0, hi = 4294967295u;
    unsigned v = 0;
    // The wider return type leaves -1 free for failure, because 0 is a valid number and must be
    // told apart from it.
    if (parseUIntInRange(token.c_str(), &lo, &hi, &v) != 0 || v >= 0x80000000u) return -1;
    return v;
}

// The bit of an abbreviation in any letter case, or 0.
uint32_t flagByName(const std::string& token) {
    for (const ReadFlagName* f = readFlagNames; f->abbr; ++f)
        if (strcasecmp(f->abbr, token.c_str()) == 0) return f->bit;
    return 0;
}

void printFlagTable() {
    fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    fprintf(stderr, "  --------------------------------------------------------------------\n");
    for (const ReadFlagName* f = readFlagNames; f->abbr; ++f) fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f->abbr, f->bit, f->descr);
    fprintf(stderr, "\n");
}

}  // namespace

int parseFlagList(const char* text, uint32_t* out) {
    *out = 0;
    std::vector<std::string> tokens;
    splitString(text, "+", tokens);
    for (const auto& token : tokens) {
        const unsigned lo = 0, hi = 4294967295u;
        unsigned v = 0;
        // A number is tried before a name, so 0 is accepted and adds nothing, whereas 0 from
        // flagByName means an unknown name. 0x1+dup gives 0x401. On failure *out keeps the bits
        // gathered so far.
        if (parseUIntInRange(token.c_str(), &lo, &hi, &v) == 0) {
            if (v >= 0x80000000u) return -1;
        } else if (!(v = flagByName(token))) {
            return -1;
        }
        *out |= v;
    }
    return 0;
}

// ---- ReadFlagFilter ------------------------------------------------------------------------------------------

Read* ReadFlagFilter::apply(Read* read) {
    if (!read) return nullptr;
    // For 12:0 the mask is 0xc: flag 0x43 gives 0 and is kept, flag 0x45 gives 4 and is dropped.
    return values.count(read->extFlag() & mask) ? read : nullptr;
}

bool ReadFlagFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::vector<std::string> parts;
    splitString(options, ":", parts);
    bool ok = parts.size() == 2 && parseFlagList(parts[0].c_str(), &mask) == 0;
    if (ok) {
        std::vector<std::string> items;
        splitString(parts[1].c_str(), ",", items);
        for (const auto& item : items) {
            uint32_t v = 0;
            if (parseFlagList(item.c_str(), &v) != 0) {
                ok = false;
                break;
            }
            // A value with a bit outside the mask could never equal a masked flag, so 2:3 is
            // refused. Returning at once keeps the general message from being printed as well.
            if (v & ~mask) {
                fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", name.c_str(), v);
                return false;
            }
            values.insert(v);
        }
    }
    if (!ok) {
        fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(), options);
        return false;
    }
    return true;
}

void ReadFlagFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
    fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
    fprintf(stderr, "  Exmaples:\n");
    fprintf(stderr, "  1. Proper paired reads only\n");
    fprintf(stderr, "\t--%s 0x2:0x2\n", name);
    fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    fprintf(stderr, "\t--%s 12:0\n", name);
    fprintf(stderr, "\n  BAM flag description:\n");
    printFlagTable();
}

// ---- drop/pass grammar ---------------------------------------------------------------------------------------

void combineFlagEntries(const std::vector<FlagFilterEntry>& entries, bool& dropMode, uint32_t& mask) {
    // While dropMode is true mask holds the bits that drop a read, otherwise the bits that let it
    // pass. An entry of the same kind adds its bits and one of the other kind removes them, so
    // order matters: from an empty mask, drop=DUP+UNMAP,pass=DUP leaves 0x4.
    for (const auto& e : entries) {
        // A full entry discards what came before: drop=all switches to pass mode with nothing
        // passing, so a following pass=DUP keeps only reads with 0x400. Giving 0xfff as a number
        // has the same effect as "all".
        if (e.bits == kAllFlags) {
            mask = 0;
            dropMode = e.pass;
        } else if (dropMode == !e.pass) {
            mask |= e.bits;
        } else {
            mask &= ~e.bits;
        }
    }
}

Read* AlgoFlagFilterModifier::apply(Read* read) {
    if (!read) return nullptr;
    uint32_t hit = read->extFlag() & mask;
    // An empty mask keeps every read in drop mode and none in pass mode.
    return (dropMode ? hit == 0 : hit != 0) ? read : nullptr;
}

bool AlgoFlagFilterModifier::parseOptions(const char* options) {
    if (!options) return true;
    entries.clear();
    std::vector<std::pair<std::string, std::string>> pairs;
    // A list and not a map, because combineFlagEntries depends on the written order and drop or
    // pass may occur more than once.
    splitPairs(options, ",", "=", pairs);
    bool ok = true;
    for (const auto& [key, value] : pairs) {
        if (key != "drop" && key != "pass") {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> tokens;
        splitString(value.c_str(), "+", tokens);
        uint32_t bits = 0;
        if (tokens.empty()) {
            fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
            ok = false;
        }
        for (const auto& token : tokens) {
            if (token == "all") {
                if (tokens.size() > 1) {
                    fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
                    ok = false;
                }
                // The cut to kAllFlags when the entry is stored turns this into exactly the value
                // that combineFlagEntries treats as a full entry.
                bits = 0xffffffffu;
                continue;
            }
            int64_t n = flagNumber(token);
            uint32_t bit = n >= 0 ? (uint32_t)n : flagByName(token);
            // A bit of 0 with n at 0 is the legal number 0; only a token that is neither a number
            // nor a known name is an error.
            if (n < 0 && !bit) {
                fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), token.c_str());
                ok = false;
            }
            bits |= bit;
        }
        entries.push_back({key == "pass", bits & kAllFlags});
    }
    // Starts again from keeping every read, so the result depends on these entries alone and not
    // on an earlier call.
    dropMode = true;
    mask = 0;
    combineFlagEntries(entries, dropMode, mask);
    return ok;
}

void AlgoFlagFilterModifier::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
    fprintf(stderr, "  %s option supports any combinations of drop and pass,\n"
                    "  separated by ',', while drop/pass value could be 'all' or \n"
                    "  combination of bam flags separated by '+'.\n"
                    "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
            name);
    printFlagTable();
}

int parseReadFlagMask(int defaultMask, const char* value, int fixedBits) {
    AlgoFlagFilterModifier parser("read_flag_mask");
    // A null value parses as no entries and so leaves defaultMask as the result.
    if (!parser.parseOptions(value))
        throw InvalidArgument(formatError("%s: Invalid value \"%s\"\n", "read_flag_mask", value));
    int result = defaultMask;
    if (!parser.entries.empty()) {
        bool dropMode = true;
        uint32_t mask = (uint32_t)defaultMask;
        combineFlagEntries(parser.entries, dropMode, mask);
        // The caller gets a drop mask, so a pass mask is inverted: drop=all,pass=PAIRED folds to
        // 0x1 and becomes 0xffe.
        if (!dropMode) mask = ~mask & kAllFlags;
        // Bits in fixedBits keep their default state whatever the text says: default 0x704, fixed
        // 0x4 and pass=UNMAP+DUP fold to 0x300 and return 0x304.
        result = (int)(((uint32_t)defaultMask & (uint32_t)fixedBits) | (mask & ~(uint32_t)fixedBits));
    }
    // The variable only has to exist; its value is not looked at, so an empty one also turns the
    // line on.
    if (getenv("PRINT_READ_FLAG_MASK")) {
        char letters[24];
        fprintf(stderr, "%s: %s\n", "read_flag_mask", bam_flag_letters(letters, (uint32_t)result));
    }
    return result;
}

void printReadFlagBits(int, char**) { printFlagTable(); }

namespace {
TemplateReadFilterBuilder<ReadFlagFilter> readFlagFilterBuilder("ReadFlagFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<MalformedReadFilter> malformedReadFilterBuilder("MalformedReadFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<WellformedReadFilter> wellformedReadFilterBuilder("WellformedReadFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<BadCigarReadFilter> badCigarReadFilterBuilder("BadCigarReadFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigarReadFilterBuilder("GoodCigarReadFilter", kInternalFilterGroup);
TemplateReadFilterBuilder<AlgoFlagFilterModifier> algoFlagFilterModifierBuilder("AlgoFlagFilterModifier",
                                                                                kInternalFilterGroup);
Registration<HelpTopicRegistry> readFlagBitsTopic("read_flag_bits", printReadFlagBits);
}  // namespace
