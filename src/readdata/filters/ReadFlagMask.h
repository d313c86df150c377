// Read selection by flag bits: the flag name table, the "mask:v1[,v2]" filters (ReadFlagFilter and its four
// presets), the "drop=xxx,pass=yyy" grammar (AlgoFlagFilterModifier) and parseReadFlagMask, which turns an
// algo's read_flag_mask option into the mask of flags whose reads the algo skips.
//
// Every test is made on the 24-bit extended flag of a read: its BAM flag in bits 0-15 and its status byte in
// bits 16-23 (Read::extFlag). The status bits have no names; they are given as numbers.
//
// Threading: the filters hold only their settings; clones are independent copies.
// Errors: option errors are printed to the standard error stream and fail parseOptions; parseReadFlagMask
// throws InvalidArgument. The filters never fail in apply.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct ReadFlagName {
    const char* abbr;   // null in the closing row
    uint32_t bit;
    const char* descr;
};
// The twelve BAM flag bits in bit order, then an empty row.
extern const ReadFlagName readFlagNames[];

// ORs the "+"-separated tokens of the text into *out (cleared first): numbers in any strtoul base below 2^31,
// or flag abbreviations in any letter case. 0, or -1 when a token is neither. An empty text gives 0.
int parseFlagList(const char* text, uint32_t* out);

// Keeps a read when (extended flag & mask) is one of the accepted values; with none accepted it drops all.
class ReadFlagFilter : public ClonableReadFilter<ReadFlagFilter> {
public:
    explicit ReadFlagFilter(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    // "mask:v1[,v2,...]": the mask replaces the preset, the values join the preset values.
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    uint32_t mask = 0;
    std::set<uint32_t> values;

protected:
    ReadFlagFilter(const char* name, uint32_t mask, std::initializer_list<uint32_t> values)
        : ClonableReadFilter(name), mask(mask), values(values) {}
};

// Presets on the invalid-record (0x20000), spliced-CIGAR (0x200000) and malformed-CIGAR (0x100000) status bits.
class MalformedReadFilter : public ReadFlagFilter {
public:
    explicit MalformedReadFilter(const char* name) : ReadFlagFilter(name, 0x220000, {0x20000, 0x200000, 0x220000}) {}
};
class WellformedReadFilter : public ReadFlagFilter {
public:
    explicit WellformedReadFilter(const char* name) : ReadFlagFilter(name, 0x220000, {0}) {}
};
class BadCigarReadFilter : public ReadFlagFilter {
public:
    explicit BadCigarReadFilter(const char* name) : ReadFlagFilter(name, 0x100000, {0x100000}) {}
};
class GoodCigarReadFilter : public ReadFlagFilter {
public:
    explicit GoodCigarReadFilter(const char* name) : ReadFlagFilter(name, 0x100000, {0}) {}
};

// One "drop=..." or "pass=..." item.
struct FlagFilterEntry {
    bool pass;
    uint32_t bits;   // within the low 12 bits; 0xfff stands for "all"
};

// Folds the entries, in order, into (dropMode, mask): an entry of all twelve bits resets the mask to 0 and
// switches to drop mode for "pass" and to pass mode for "drop"; otherwise an entry of the mode's own kind adds
// its bits and one of the other kind removes them. Starts from the values passed in.
void combineFlagEntries(const std::vector<FlagFilterEntry>& entries, bool& dropMode, uint32_t& mask);

// "drop=xxx,pass=yyy,...": in drop mode a read passes when it has none of the mask bits, in pass mode when it
// has at least one.
class AlgoFlagFilterModifier : public ClonableReadFilter<AlgoFlagFilterModifier> {
public:
    explicit AlgoFlagFilterModifier(const char* name) : ClonableReadFilter(name) {}
    Read* apply(Read* read) override;
    bool parseOptions(const char* options) override;
    static void usage(const char* name);

    std::vector<FlagFilterEntry> entries;   // written order
    bool dropMode = true;
    uint32_t mask = 0;
};

// The value of an algo's read_flag_mask option as the mask of flags to skip. Null or empty: defaultMask.
// Otherwise the entries are folded starting from drop mode with defaultMask; a pass-mode result becomes the
// complement of its pass set within 12 bits; the bits in fixedBits always keep their default. A bad value
// throws InvalidArgument "Error: read_flag_mask: Invalid value \"%s\"\n" after the parser's own messages. With
// PRINT_READ_FLAG_MASK set in the environment (looked up at every call) the result is printed as flag letters.
int parseReadFlagMask(int defaultMask, const char* value, int fixedBits);

// The help topic "read_flag_bits": the flag name table.
void printReadFlagBits(int argc = 0, char** argv = nullptr);
