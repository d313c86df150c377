#include "algo/assembler/Cigar.h"

#include <algorithm>

void Cigar::reverse() { std::reverse(ops_.begin(), ops_.end()); }

void Cigar::append(uint32_t length, uint32_t code) {
    if (length == 0) return;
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

std::string Cigar::toString() const {
    std::string s;
    for (uint32_t op : ops_) {
        s += std::to_string(opLength(op));
        s += letter(op);
    }
    return s;
}
