/*
 * Aligns a query to a reference with one end held in place by shared padding, scores the resulting
 * CIGAR and draws reads as text. Padded copies of both sequences go through the Smith-Waterman
 * engine into a raw CIGAR, from which the padding is cut before callers see it. The scoring
 * function walks such a CIGAR from the offset the aligner reports, and the table builder supplies
 * the sentinel scores that let a single letter serve as padding. An aligner reuses its buffers, so
 * an align call overwrites the previous result.
 */
#include "algo/umi/PaddedAligner.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "algo/umi/UmiReadUtil.h"
#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// The environment is read once, on the first call, so setting dbg_sw later in the run has no
// effect.
bool dumpSwitch() {
    static const bool on = getenv("dbg_sw") != nullptr;
    return on;
}

// Atomic because aligners in several threads share it; a dump uses one number for both its ref and
// seq lines.
std::atomic<int> dumpCounter{0};


}  // namespace

PaddedAligner::PaddedAligner(SMITHWATERMAN::OVERHANG_STRATEGY s, const SMITHWATERMAN::Parameters* parameters)
    : strategy(s), parameters_(parameters), aligner_(s) {}

int PaddedAligner::align(const char* ref, int refLen, const char* query, int queryLen, int pad, Side side) {
    cigar.clear();
    offset = -1;
    refLength = 0;
    if (refLen <= 0 || queryLen <= 0) return -1;
    char letter = 'N';
    if (pad > 999) {
        letter = 'Z';
        pad = 1;
    }
    if (pad < 0) pad = 0;
    auto build = [&](std::vector<char>& out, const char* s, int n) {
        out.clear();
        if (side == kLeft) out.insert(out.end(), (size_t)pad, letter);
        out.insert(out.end(), s, s + n);
        if (side == kRight) out.insert(out.end(), (size_t)pad, letter);
    };
    build(paddedRef_, ref, refLen);
    build(paddedQuery_, query, queryLen);
    SMITHWATERMAN::SWPairwiseAlignmentResult result(&raw_);
    result.reset();
    aligner_.align(result, paddedRef_.data(), (int)paddedRef_.size(), paddedQuery_.data(), (int)paddedQuery_.size(),
                   *parameters_);
    for (size_t i = 0; i < raw_.size(); ++i) cigar.push_back(raw_[i]);
    offset = result.alignmentOffset;
    if (pad > 0 && !cigar.empty()) {
        const bool right = side == kRight;
        auto freeEnd = [&]() -> uint32_t& { return right ? cigar.front() : cigar.back(); };
        auto paddedEnd = [&]() -> uint32_t& { return right ? cigar.back() : cigar.front(); };
        auto eraseFree = [&]() { cigar.erase(right ? cigar.begin() : cigar.end() - 1); };
        auto erasePadded = [&]() { cigar.erase(right ? cigar.end() - 1 : cigar.begin()); };
        // The end away from the pad is tidied first: a deletion there covers no query base and is
        // dropped, an insertion becomes a soft clip. The deletion goes first because removing it
        // can expose an insertion.
        if (!cigar.empty() && cigar_op(freeEnd()) == BAM_CDEL) eraseFree();
        if (!cigar.empty() && cigar_op(freeEnd()) == BAM_CINS) freeEnd() = (freeEnd() & ~0xfu) | BAM_CSOFT_CLIP;
        // A clip shorter than the pad may lie outside the match block at the padded end. It is set
        // aside so the block can be tested and trimmed, then put back, which keeps the query
        // length of the CIGAR intact.
        uint32_t clip = 0;
        if (!cigar.empty() && cigar_op(paddedEnd()) == BAM_CSOFT_CLIP && (int)cigar_oplen(paddedEnd()) < pad) {
            clip = paddedEnd();
            erasePadded();
        }
        // The whole pad must sit in one match block, or the end was not anchored. The empty test
        // comes first because paddedEnd() needs an element.
        if (cigar.empty() || cigar_op(paddedEnd()) != BAM_CMATCH || (int)cigar_oplen(paddedEnd()) < pad) {
            if (dumpSwitch()) {
                const int k = ++dumpCounter;
                std::string text = "dbg_sw: >ref" + std::to_string(k) + " " + std::to_string((int)strategy) + " " +
                                   std::to_string(parameters_->w_match) + "," +
                                   std::to_string(parameters_->w_mismatch) + "," + std::to_string(parameters_->w_open) +
                                   "," + std::to_string(parameters_->w_extend) + " 1024\n";
                text += "dbg_sw: " + std::string(paddedRef_.begin(), paddedRef_.end()) + "\n";
                std::vector<uint32_t> rawOps;
                for (size_t i = 0; i < raw_.size(); ++i) rawOps.push_back(raw_[i]);
                text += "dbg_sw: >seq" + std::to_string(k) + " " + cigarText(rawOps) + " " +
                        std::to_string(result.alignmentOffset) + "," + std::to_string(result.score) + "," +
                        std::to_string(result.refEnd) + "," + std::to_string(result.altEnd) + "\n";
                text += "dbg_sw: " + std::string(paddedQuery_.begin(), paddedQuery_.end()) + "\n";
                fputs(text.c_str(), stderr);
            }
            cigar.clear();
            // refLength is still 0 here but offset holds the engine's value, so callers must go by
            // the return code.
            return -1;
        }
        // With pad 10, a block of 60M becomes 50M and one of exactly 10M disappears. A left pad
        // needs no change to the offset: the block loses as many bases as the reference was
        // shifted by.
        if ((int)cigar_oplen(paddedEnd()) == pad)
            erasePadded();
        else
            paddedEnd() -= (uint32_t)pad << 4;
        if (clip) {
            if (right)
                cigar.push_back(clip);
            else
                cigar.insert(cigar.begin(), clip);
        }
    }
    if (cigar.empty()) return -1;
    // A lone soft clip means nothing aligned. It is refused unless both sequences have the same
    // length of one or two bases; then it becomes a full match at offset 0, such as 2M, whatever
    // the letters.
    if (cigar.size() == 1 && cigar_op(cigar[0]) == BAM_CSOFT_CLIP) {
        if (queryLen != refLen || queryLen > 2) {
            cigar.clear();
            return -1;
        }
        cigar[0] = (uint32_t)queryLen << 4 | BAM_CMATCH;
        offset = 0;
    }
    refLength = (int)cigar_rlen(cigar.data(), (int)cigar.size());
    return 0;
}

// The CIGAR must stay inside both sequences, as no length is checked here. Letters are compared
// exactly, so N against N counts as a match.
int scoreAlignment(const AlignmentScorer& scorer, const char* ref, const char* query, int offset,
                   const std::vector<uint32_t>& cigar, AlignmentScore& r) {
    r = AlignmentScore();
    const int match = scorer.table ? scorer.table[0] : scorer.match;
    const int mismatch = scorer.table ? scorer.table[1] : scorer.mismatch;
    int64_t p = offset;
    int q = 0;
    for (size_t i = 0; i < cigar.size(); ++i) {
        const uint32_t op = cigar_op(cigar[i]);
        const int len = (int)cigar_oplen(cigar[i]);
        if (op == BAM_CINS || op == BAM_CDEL) {
            // The first base of a gap costs gapOpen and each further one gapExtension: with the
            // defaults, 3 bases give -6 - 2 = -8.
            r.score += scorer.gapOpen + scorer.gapExtension * (len - 1);
            if (op == BAM_CDEL) p += len;
            else q += len;
            continue;
        }
        if (op == BAM_CSOFT_CLIP) {
            (i == 0 ? r.leadingClip : r.trailingClip) = len;
            q += len;
            continue;
        }
        if (cigar_consumes_ref(op)) {
            const bool compare = cigar_consumes_query(op);
            for (int k = 0; k < len && compare; ++k) {
                if (ref[p + k] == query[q + k]) {
                    r.score += match;
                    ++r.matches;
                } else {
                    r.score += mismatch;
                    ++r.mismatches;
                }
            }
            p += len;
        }
        if (cigar_consumes_query(op)) q += len;
    }
    return r.score;
}

// The Z test comes before the test for other letters, so Z against an unknown letter is -10000 and
// not 0. With (2, -8, 2), t[0] is 2, t[1] is -8, t[5] is 0 and t[28] is 10000.
void makeSubstitutionMatrix(int match, int mismatch, int otherOther, int32_t t[36]) {
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            int v;
            if (i == 4 || j == 4)
                v = i == j ? 10000 : -10000;
            else if (i == 5 || j == 5)
                v = i == j ? otherOther : 0;
            else
                v = i == j ? match : mismatch;
            t[i * 6 + j] = v;
        }
}

void printReadAlignment(FILE* out, int64_t rulerStart, const Read& read) {
    int lead = 0, trail = 0;
    read.getSoftClips(lead, trail);
    const int64_t ustart = (int64_t)read.pos - lead, uend = (int64_t)read.end + trail;
    const std::string name = read.name ? read.name : "";
    // A reverse read has its name end at its unclipped end, a forward read has it start at its
    // unclipped start, so the name sits over the read's 5' side.
    const int64_t nameAt = (read.flag & 0x10) ? uend - (int64_t)name.size() : ustart;
    std::string text(std::max<int64_t>(0, nameAt - rulerStart), ' ');
    text += name + "\n";
    const char* bases = read.getBases();
    std::string ins, line(std::max<int64_t>(0, ustart - rulerStart), ' ');
    int64_t r = read.pos;
    int q = 0;
    for (int i = 0; i < read.n_cigar; ++i) {
        const uint32_t op = cigar_op(read.cigar[i]);
        const int len = (int)cigar_oplen(read.cigar[i]);
        if (op == BAM_CSOFT_CLIP) {
            for (int k = 0; k < len; ++k) line += (char)tolower(bases ? bases[q + k] : 'n');
        } else if (op == BAM_CINS) {
            const int64_t col = r - rulerStart;
            // Labels are padded up to the insertion's column; when an earlier label already
            // reaches past it, the new one follows directly.
            if ((int64_t)ins.size() < col) ins.append((size_t)(col - (int64_t)ins.size()), ' ');
            ins += std::to_string(len) + "I";
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
            line.append((size_t)len, '-');
        } else if (cigar_consumes_query(op)) {
            line.append(bases ? bases + q : "", bases ? (size_t)len : 0);
        }
        if (cigar_consumes_ref(op)) r += len;
        if (cigar_consumes_query(op)) q += len;
    }
    if (!ins.empty()) text += ins + "\n";
    text += line + "\n";
    fputs(text.c_str(), out);
}
