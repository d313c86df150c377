/*
 * Provides the scoring record, the lookup tables and the small checks used around an alignment.
 * Parameters points to its weight matrix and alphabet without owning them, but owns the letter
 * index that setAlphabet builds, so copying, assignment and destruction treat that one table
 * separately. The byte-to-base table is built at compile time, and the result record can be put
 * back to its fresh state between alignments.
 */
#include "algo/assembler/SmithWaterman.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace SMITHWATERMAN {

namespace {
struct BaseIndexTable {
    uint8_t v[256];
    constexpr BaseIndexTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = 4;
        v['A'] = v['a'] = 0;
        v['C'] = v['c'] = 1;
        v['G'] = v['g'] = 2;
        v['T'] = v['t'] = 3;
    }
};
constexpr BaseIndexTable kBaseIndexTable;
}  // namespace

// The macros spell out 256 constant initialisers, eight per R8 and 64 per R64, so the array is
// ready before any dynamic initialiser runs.
const uint8_t kBaseIndex[256] = {
#define R8(i)                                                                                                 \
    kBaseIndexTable.v[i], kBaseIndexTable.v[i + 1], kBaseIndexTable.v[i + 2], kBaseIndexTable.v[i + 3],       \
        kBaseIndexTable.v[i + 4], kBaseIndexTable.v[i + 5], kBaseIndexTable.v[i + 6], kBaseIndexTable.v[i + 7]
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
};

const Parameters kDefaultParameters(200, -150, -260, -11);
const char kReferencePad[11] = "NNNNNNNNNN";

const char* strategyName(OVERHANG_STRATEGY s) {
    switch (s) {
    case CLIP_OVERHANGS: return "CLIP_OVERHANGS";
    case GAP_BOTH_ENDS: return "GAP_BOTH_ENDS";
    case GAP_LEADING: return "GAP_LEADING";
    case MATCH_OVERHANGS: return "MATCH_OVERHANGS";
    case LOCAL: return "LOCAL";
    }
    return "?";
}

Parameters::Parameters(int32_t match, int32_t mismatch, int32_t open, int32_t extend)
    : w_match(match), w_mismatch(mismatch), w_open(open), w_extend(extend) {
    // Zero is accepted for the three penalties; w_match is not checked.
    if (mismatch > 0) throw InvalidArgument("w_mismatch <= 0");
    if (open > 0) throw InvalidArgument("w_open <= 0");
    if (extend > 0) throw InvalidArgument("w_extend <= 0");
}

Parameters::Parameters(const Parameters& o)
    : w_match(o.w_match), w_mismatch(o.w_mismatch), w_open(o.w_open), w_extend(o.w_extend),
      w_matrix(o.w_matrix), alphabet(o.alphabet), alphabetSize(o.alphabetSize) {
    // A shared pointer would be deleted by both destructors, so the copy gets its own table.
    if (o.letterIndex) {
        letterIndex = new uint8_t[256];
        memcpy(letterIndex, o.letterIndex, 256);
    }
}

Parameters& Parameters::operator=(const Parameters& o) {
    if (this == &o) return *this;
    // The allocation happens before this object changes, so a throwing new leaves it intact; the
    // old table is freed with copy.
    Parameters copy(o);
    std::swap(w_match, copy.w_match);
    std::swap(w_mismatch, copy.w_mismatch);
    std::swap(w_open, copy.w_open);
    std::swap(w_extend, copy.w_extend);
    std::swap(w_matrix, copy.w_matrix);
    std::swap(alphabet, copy.alphabet);
    std::swap(letterIndex, copy.letterIndex);
    std::swap(alphabetSize, copy.alphabetSize);
    return *this;
}

Parameters::~Parameters() { delete[] letterIndex; }

void Parameters::setAlphabet(const char* letters) {
    delete[] letterIndex;
    // Cleared at once, so that a failing new below cannot lead to a second delete in the
    // destructor.
    letterIndex = nullptr;
    alphabet = letters;
    if (!letters) {
        alphabetSize = 0;
        return;
    }
    const size_t len = strlen(letters);
    // For "ACGT" the size is 5: every byte starts at index 4, then A/a to T/t take 0 to 3.
    alphabetSize = (int32_t)len + 1;
    letterIndex = new uint8_t[256];
    memset(letterIndex, (int)len, 256);
    for (size_t i = 0; i < len; i++) {
        const unsigned char c = (unsigned char)letters[i];
        letterIndex[(unsigned char)toupper(c)] = (uint8_t)i;
        letterIndex[(unsigned char)tolower(c)] = (uint8_t)i;
    }
}

// The cigar pointer itself stays; only its contents go.
void SWPairwiseAlignmentResult::reset() {
    score = 0;
    alignmentOffset = -1;
    refEnd = -1;
    altEnd = -1;
    statusReserved = alterPathSecondary = alterPath = anchorIndelShift = 0;
    if (cigar) cigar->clear();
}

void checkLengths(int refLen, int altLen) {
    if (refLen < 1) throw InvalidArgument("ref_len > 0");
    if (altLen < 1) throw InvalidArgument("alt_len > 0");
}

}  // namespace SMITHWATERMAN
