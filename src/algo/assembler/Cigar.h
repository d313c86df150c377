// Cigar: the alignment record shared by haplotypes, the Smith-Waterman aligners and the CIGAR utilities.
//
// A growable vector of 32-bit operations, each length * 16 + code, codes in the order of "MIDNSHP=XB". The
// query is the aligned sequence (haplotype, read, alternative), the reference what it is aligned against.
// A plain value type; no locks.
//
// Also home of assemblerCheck(), the precondition check of the haplotype, CIGAR and alignment code: a failed
// check raises RuntimeError with the checked expression as its text (it ends the run; it is never compiled out).
#pragma once

#include "base/Exception.h"

#include <cstdint>
#include <string>
#include <vector>

inline void assemblerCheck(bool ok, const char* condition) {
    if (!ok) throw RuntimeError(condition);
}

class Cigar {
public:
    enum Op : uint32_t { M = 0, I = 1, D = 2, N = 3, S = 4, H = 5, P = 6, EQ = 7, X = 8, B = 9 };
    static constexpr const char* kLetters = "MIDNSHP=XB";
    // Two bits per code: bit 0 consumes the query, bit 1 consumes the reference.
    static constexpr uint32_t kConsume = 0x3C1A7;

    static uint32_t make(uint32_t length, uint32_t code) { return length << 4 | code; }
    static uint32_t opCode(uint32_t op) { return op & 15; }
    static uint32_t opLength(uint32_t op) { return op >> 4; }
    static char letter(uint32_t op) { return opCode(op) < 10 ? kLetters[opCode(op)] : '?'; }
    static bool consumesQuery(uint32_t code) { return code < 10 && (kConsume >> (2 * code) & 1); }
    static bool consumesReference(uint32_t code) { return code < 10 && (kConsume >> (2 * code) & 2); }

    Cigar() = default;

    size_t size() const { return ops_.size(); }
    bool empty() const { return ops_.empty(); }
    uint32_t operator[](size_t i) const { return ops_[i]; }
    uint32_t& operator[](size_t i) { return ops_[i]; }
    uint32_t back() const { return ops_.back(); }
    uint32_t& back() { return ops_.back(); }
    const uint32_t* data() const { return ops_.data(); }
    std::vector<uint32_t>::const_iterator begin() const { return ops_.begin(); }
    std::vector<uint32_t>::const_iterator end() const { return ops_.end(); }
    void clear() { ops_.clear(); }
    void reserve(size_t n) { ops_.reserve(n); }
    void reverse();

    // Pushes an operation as it stands.
    void push_back(uint32_t op) { ops_.push_back(op); }
    // Appends with merge: the last operation grows when it has the same code, else a new one is pushed.
    // A zero length adds nothing.
    void append(uint32_t length, uint32_t code);
    // Puts an operation in front, merging with the first one when it has the same code.
    void prepend(uint32_t length, uint32_t code);

    int getReferenceLength() const;
    int getQueryLength() const;
    // Each operation's length in decimal followed by its letter; "" when empty.
    std::string toString() const;
    // Keeps the part that covers query positions [qs, qe) (operations that consume no query stay whole inside
    // it) and returns the reference offset of qs from the CIGAR's first reference position. Empty stays empty.
    int clipToQuery(int qs, int qe);

    // This CIGAR aligns a read against a haplotype from haplotype position hapOffset; hapCigar aligns the
    // haplotype against the reference. Writes the read's alignment against the reference to out (passed empty)
    // and returns the reference offset, from the start of hapCigar's reference span, where it begins.
    int projectToReference(const Cigar& hapCigar, Cigar& out, int hapOffset) const;

    bool operator==(const Cigar& o) const { return ops_ == o.ops_; }
private:
    std::vector<uint32_t> ops_;
};
