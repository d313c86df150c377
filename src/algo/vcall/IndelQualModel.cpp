/*
 * Caps insertion and deletion qualities by repeat count, either from a formula or from a table
 * read from a file. The caps are filled in first, by init or by the table's constructor, and
 * capGapQuals then looks one up and keeps the smaller of quality and cap. OriginalIndelQualModel
 * therefore needs init before its first lookup, as capTable starts empty.
 */
#include "algo/vcall/IndelQualModel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>

#include "base/Exception.h"

void OriginalIndelQualModel::init(double rate) {
    // Written as a negated test so that a NaN rate is refused too.
    if (!(rate > 0)) throw RuntimeError(formatError("Assertion failed: pcrErrorRate > 0\n"));
    capTable.resize(21);
    for (int i = 0; i <= 20; ++i) {
        double v = 40.0 - std::exp(i / (rate * std::numbers::pi)) + 1.0;
        // With rate 1, count 0 gives 40, count 10 gives 17 and count 11 would give 8, so the floor
        // makes it 10. The floor also keeps large counts, where v is negative, from reaching the
        // unsigned cast.
        capTable[i] = (uint8_t)std::max(10.0, std::round(v));
    }
}

void OriginalIndelQualModel::capGapQuals(const char*, int32_t, int32_t count, uint8_t* insQual,
                                         uint8_t* delQual) const {
    uint8_t cap = capTable[std::clamp(count, 0, 20)];
    *insQual = std::min(*insQual, cap);
    *delQual = std::min(*delQual, cap);
}

IndelQualCalTable::IndelQualCalTable(const char* path) {
    std::ifstream in(path);
    if (!in) {
        // Saved at once, since building the message could change errno.
        int err = errno;
        throw std::runtime_error(std::string("PairHMM failed to load PCR indel model file ") + path + ": " +
                                 strerror(err));
    }
    std::string line;
    unsigned lineNo = 0;
    // Each line is read whole and scanned once: one word (the context, leading blanks included in the key),
    // then three unsigned numbers; anything after them is ignored.
    while (std::getline(in, line)) {
        ++lineNo;
        int consumed = 0;
        unsigned rl = 0, ins = 0, del = 0;
        // Neither the skipped word nor %n counts as a conversion, hence 3; consumed ends up as the
        // offset just past the word.
        if (sscanf(line.c_str(), "%*s%n%u%u%u", &consumed, &rl, &ins, &del) != 3) {
            fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path);
            continue;
        }
        // A new context starts with an empty vector, so a count of 0 is refused as well and a
        // loaded context has at least one entry.
        auto& caps = table[line.substr(0, consumed)];
        // Counts must grow within a context: a line fills its context up to its count.
        if (rl <= caps.size())
            throw std::runtime_error(std::string(path) + ":" + std::to_string(lineNo) + ": repeat counts must increase");
        // Only the added entries get the new caps: counts 3 then 5 give the first line's caps to
        // 1..3 and the second's to 4..5.
        caps.resize(rl, {(uint8_t)ins, (uint8_t)del});
    }
}

void IndelQualCalTable::capGapQuals(const char* unit, int32_t unitLen, int32_t count, uint8_t* insQual,
                                    uint8_t* delQual) const {
    // A count of 0 would make the index below wrap around.
    if (count <= 0) return;
    auto it = table.find(std::string(unit, unitLen));
    if (it == table.end()) return;
    const auto& caps = it->second;
    const auto& cap = caps[std::min<size_t>(count, caps.size()) - 1];
    *insQual = std::min(*insQual, cap.first);
    *delQual = std::min(*delQual, cap.second);
}
