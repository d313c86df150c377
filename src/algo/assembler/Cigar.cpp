/*
 * Builds, trims and composes alignments held as packed operations. Which coordinate an operation
 * advances comes from the consume bits, and the length sums and the two larger methods all rest on
 * them. clipToQuery rebuilds the record in a local vector and swaps it in, while
 * projectToReference leaves its own record alone and walks it in step with the haplotype's,
 * writing through append so that neighbours with equal codes merge.
 */
#include "algo/assembler/Cigar.h"

#include <algorithm>

void Cigar::reverse() { std::reverse(ops_.begin(), ops_.end()); }

void Cigar::append(uint32_t length, uint32_t code) {
    if (length == 0) return;
    // The code sits in the low four bits, so adding the shifted length grows the operation without
    // touching its code: 10M plus 5M is 160 + 80 = 240, or 15M.
    if (!ops_.empty() && opCode(ops_.back()) == code)
        ops_.back() += length << 4;
    else
        ops_.push_back(make(length, code));
}

void Cigar::prepend(uint32_t length, uint32_t code) {
    if (length == 0) return;
    if (!ops_.empty() && opCode(ops_.front()) == code)
        ops_.front() += length << 4;
    else
        ops_.insert(ops_.begin(), make(length, code));
}

int Cigar::getReferenceLength() const {
    int n = 0;
    for (uint32_t op : ops_)
        if (consumesReference(opCode(op))) n += opLength(op);
    return n;
}

int Cigar::getQueryLength() const {
    int n = 0;
    for (uint32_t op : ops_)
        if (consumesQuery(opCode(op))) n += opLength(op);
    return n;
}

int Cigar::clipToQuery(int qs, int qe) {
    std::vector<uint32_t> out;
    int q = 0, r = 0;
    for (uint32_t op : ops_) {
        // Clipping 5M2D5M to [3, 8) gives 2M2D3M and returns 3. With qs = 5 the deletion lies
        // before the first kept base, so it is dropped and its length joins the return value: 5 +
        // 2 = 7.
        if (q >= qe) break;
        const uint32_t code = opCode(op);
        const int len = (int)opLength(op);
        const int f = consumesQuery(code) ? q + len : q;
        if (qs < f) {
            const int kept = consumesQuery(code) ? std::min(f, qe) - std::max(q, qs) : len;
            if (!out.empty() && opCode(out.back()) == code)
                out.back() = make(opLength(out.back()) + (uint32_t)kept, code);
            else
                out.push_back(make((uint32_t)kept, code));
            if (consumesReference(code) && qs >= q) r += qs - q;
        } else if (consumesReference(code)) {
            r += len;
        }
        q = f;
    }
    ops_.swap(out);
    return r;
}

std::string Cigar::toString() const {
    std::string s;
    for (uint32_t op : ops_) {
        s += std::to_string(opLength(op));
        s += letter(op);
    }
    return s;
}

namespace {
bool isAligned(uint32_t code) { return code == Cigar::M || code == Cigar::EQ || code == Cigar::X; }
// Soft-clipped bases are handled like inserted ones: they use up query but have no reference
// position.
bool isInserted(uint32_t code) { return code == Cigar::I || code == Cigar::S; }
}  // namespace

// Example: a read 6M at haplotype offset 8 on 10M2D10M. The first haplotype operation has 2 bases
// left, which give 2M; its deletion is written as 2D; the next operation covers the remaining 4M.
// The result is 2M2D4M at reference offset 8.
int Cigar::projectToReference(const Cigar& hap, Cigar& out, int hapOffset) const {
    // Locate the read's first base on the haplotype's alignment.
    int refAcc = 0, qAcc = 0;
    size_t hi = 0;
    uint32_t hc = 0;
    int hl = 0;
    bool found = false;
    for (; hi < hap.size(); hi++) {
        const uint32_t code = opCode(hap[hi]);
        const int len = (int)opLength(hap[hi]);
        if (consumesReference(code)) refAcc += len;
        if (consumesQuery(code)) qAcc += len;
        if (qAcc > hapOffset) {
            hc = code;
            hl = qAcc - hapOffset;
            if (consumesReference(code)) refAcc -= hl;
            hi++;
            found = true;
            break;
        }
    }
    // The read starts at or past the haplotype's end, so its alignment is taken over unchanged:
    // offset 12 on 10M returns 10 + 2 = 12.
    if (!found) {
        out = *this;
        return refAcc + (hapOffset - qAcc);
    }
    if (ops_.empty()) return refAcc;
    int offset = refAcc;
    // Appending with merge, except that a deletion at the very start moves the start instead.
    auto appendMoved = [&](int len, uint32_t code) {
        // A read 2D4M laid on 10M from offset 0 thus comes out as 4M at offset 2. The test relies
        // on out being empty on entry.
        if (out.empty() && code == D)
            offset += len;
        else
            out.append(len, code);
    };
    size_t ri = 0;
    uint32_t rc = opCode(ops_[0]);
    int rl = (int)opLength(ops_[0]);
    while (true) {
        if (hl == 0 && hi >= hap.size()) {
            // The haplotype's alignment ran out: the rest of the read as it stands.
            if (rl > 0) appendMoved(rl, rc);
            for (ri++; ri < ops_.size(); ri++) appendMoved((int)opLength(ops_[ri]), opCode(ops_[ri]));
            return offset;
        }
        if (hl == 0) {
            hc = opCode(hap[hi]);
            hl = (int)opLength(hap[hi]);
            hi++;
            continue;
        }
        if (isAligned(rc)) {
            if (isAligned(hc)) {
                const int n = std::min(rl, hl);
                out.append(n, M);
                rl -= n;
                hl -= n;
            } else if (isInserted(hc)) {
                const int n = std::min(rl, hl);
                appendMoved(n, I);
                rl -= n;
                hl -= n;
            } else if (hc == D) {
                appendMoved(hl, D);
                hl = 0;
            } else {
                hl = 0;
            }
        } else if (rc == D) {
            if (isAligned(hc)) {
                const int n = std::min(rl, hl);
                appendMoved(n, D);
                rl -= n;
                hl -= n;
            } else if (isInserted(hc)) {
                // Haplotype insertions that the read deletes cancel out, so nothing is written.
                const int n = std::min(rl, hl);
                rl -= n;
                hl -= n;
            } else if (hc == D) {
                appendMoved(hl, D);
                hl = 0;
            } else {
                hl = 0;
            }
        } else if (isInserted(rc)) {
            appendMoved(rl, rc);
            rl = 0;
        } else {
            rl = 0;
        }
        if (rl == 0) {
            // Returning as soon as the read is used up keeps a haplotype deletion just behind its
            // last base out of the result.
            if (++ri >= ops_.size()) return offset;
            rc = opCode(ops_[ri]);
            rl = (int)opLength(ops_[ri]);
        }
    }
}
