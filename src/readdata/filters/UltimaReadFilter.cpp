/*
 * Rewrites the base qualities and the BI, BD and OQ strings of a BAM read in place; other kinds of
 * read pass unchanged. With USE_OQ set, apply copies the OQ string back into the qualities and can
 * remove tags. Otherwise it handles reads with a tp tag: it cuts the bases into runs of one letter
 * and gives each run a single BI and a single BD character, taken from the signs in tp, the base
 * qualities and t0. That path checks the tags, copies what it needs, enlarges the buffer, appends
 * missing fields and only then takes pointers for writing, because growth can move the record.
 */
#include "readdata/filters/UltimaReadFilter.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/MathUtil.h"
#include "base/StringUtil.h"
#include "readdata/reads/Read.h"

namespace {

// A quality character of a Z quality string: beyond '~' it would not be a valid SAM quality, and 255 (or a
// wrapped value below '!') would corrupt the field.
char qualChar(int v) { return (char)std::clamp(v, 33, 126); }
// A base quality: 255 means "no qualities" and values above 93 cannot be written as SAM text.
uint8_t baseQual(int v) { return (uint8_t)std::clamp(v, 0, 93); }

// A Z field that should hold one character per base: absent, of the read's length, or not.
enum class Field { Absent, Good, Bad };
// A field that is present but holds no string is Bad as well. *out is written only for Good and
// points into the record, so it goes stale once the record moves or the field is removed.
Field checkField(const bam1_t* b, const char tag[2], int n, const char** out = nullptr) {
    const uint8_t* p = bam_aux_find(b, tag);
    if (!p) return Field::Absent;
    const char* s = bam_aux_string(p);
    if (!s || strlen(s) != (size_t)n) return Field::Bad;
    if (out) *out = s;
    return Field::Good;
}

// The field must exist; apply calls this only for fields it has found or just appended.
char* mutableString(bam1_t* b, const char tag[2]) { return (char*)bam_aux_string(bam_aux_find(b, tag)); }

void appendString(bam1_t* b, const char tag[2], const std::string& text) {
    // The length counts the terminator, which is part of a Z field.
    if (bam_aux_push(b, tag, 'Z', (int)text.size() + 1, text.c_str()) < 0) throw std::bad_alloc();
}

}  // namespace

bool UltimaReadFilter::parseOptions(const char* options) {
    if (!options) return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    bool ok = true;
    auto setInt = [&](const std::string& key, const std::string& value, int* out) {
        errno = 0;
        char* end = nullptr;
        // Base 0 takes decimal, hexadecimal and octal text: "30", "0x1e" and "036" all give 30.
        long v = strtol(value.c_str(), &end, 0);
        // Refuses text without a number and text with something after it, such as "30x".
        if (end == value.c_str() || *end != '\0') {
            fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
            ok = false;
        } else if (errno == ERANGE || v < 0 || v > 255) {
            *out = v < 0 ? 0 : 255;
            fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                    outOfRangeText(0, 255).c_str());
            ok = false;
        } else {
            *out = (int)v;
        }
    };
    auto setBits = [&](const std::string& key, const std::string& value, unsigned bits) {
        bool b = false;
        if (parseBool(value.c_str(), &b) != 0) {
            fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), key.c_str(), value.c_str());
            ok = false;
        } else if (b) {
            flags |= bits;
        } else {
            flags &= ~bits;
        }
    };
    for (const auto& [key, value] : kv) {
        if (key == "remove_bi_bd" || key == "remove_oq") continue;  // after use_oq has taken effect
        if (key == "flat_base_qual") setInt(key, value, &flat_base_qual);
        else if (key == "flat_ins_qual") setInt(key, value, &flat_ins_qual);
        else if (key == "flat_del_qual") setInt(key, value, &flat_del_qual);
        else if (key == "keep_oq") setBits(key, value, KEEP_OQ);
        else if (key == "use_oq") setBits(key, value, USE_OQ | REMOVE_BI_BD | REMOVE_OQ);
        else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    // Sorted keys put remove_* before use_oq, hence this second pass. use_oq=true sets all three
    // bits, and remove_oq=false can then clear its own: "use_oq=true,remove_oq=false" restores the
    // qualities, drops BI and BD, and keeps OQ.
    for (const auto& [key, value] : kv) {
        if (key != "remove_bi_bd" && key != "remove_oq") continue;
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: %s should be used with use_oq=true\n", name.c_str(), key.c_str());
            ok = false;
        }
        setBits(key, value, key == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ);
    }
    return ok;
}

size_t UltimaReadFilter::extraBytes(const ReadGroup*, const bam1_t* b, size_t) const {
    // This path only overwrites or removes data, so the record never grows.
    if (flags & USE_OQ) return 0;
    // A Z field takes one byte per base plus two for the tag, one for the type and one for the
    // terminator. For 100 bases with keep_oq and none of the three fields present, the sum is 3 *
    // 104 = 312. tp is not looked at, so reads that apply leaves alone are counted too.
    size_t per = (size_t)std::max(b->core.l_qseq, 0) + 4, sum = 0;
    if (!bam_aux_find(b, "BI")) sum += per;
    if (!bam_aux_find(b, "BD")) sum += per;
    if ((flags & KEEP_OQ) && !bam_aux_find(b, "OQ")) sum += per;
    return sum;
}

void UltimaReadFilter::usage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    fprintf(stderr, "\n");
}

Read* UltimaReadFilter::apply(Read* read) {
    // The cast also yields null for a null read, which is then returned as it came.
    auto* br = dynamic_cast<BAMRead*>(read);
    if (!br) return read;
    bam1_t* b = &br->bam;
    const int n = read->len;
    const std::string bases(read->getBases(), (size_t)n);  // the runs come from the bases as they were

    if (flags & USE_OQ) {
        const char* oq = nullptr;
        Field f = checkField(b, "OQ", n, &oq);
        if (f == Field::Bad)
            throw RuntimeError(formatError("Read %s has OQ length not consistent with seq length\n", read->name));
        if (f == Field::Good) {
            uint8_t* q = bam_get_qual(b);
            // OQ characters are qualities plus 33: 'I' (73) becomes 40.
            for (int i = 0; i < n; ++i) q[i] = baseQual((unsigned char)oq[i] - 33);
            // Removed only after the loop, as oq points into this very field.
            if (flags & REMOVE_OQ) bam_aux_remove(b, bam_aux_find(b, "OQ"));
        }
        // Also done for a read without OQ, which keeps its base qualities.
        if (flags & REMOVE_BI_BD) {
            if (uint8_t* p = bam_aux_find(b, "BI")) bam_aux_remove(b, p);
            if (uint8_t* p = bam_aux_find(b, "BD")) bam_aux_remove(b, p);
        }
        // The record has changed underneath the read, so values cached from it must be dropped.
        br->clearCache();
        return read;
    }

    const uint8_t* tp = bam_aux_find(b, "tp");
    // Without tp nothing is changed, not even by flat_base_qual.
    if (!tp) return read;
    // Every check comes before the first change, so a read that raises is left as it was.
    if (!bam_aux_array_type(tp) || bam_aux_array_len(tp) != (uint32_t)n)
        throw RuntimeError(formatError("tp tag length is different from the read length for read %s.\n", read->name));
    const char* t0 = nullptr;
    Field t0Field = checkField(b, "t0", n, &t0);
    if (t0Field == Field::Bad)
        throw RuntimeError(formatError("t0 tag length is different from the read length for read %s.\n", read->name));
    Field biField = checkField(b, "BI", n);
    if (biField == Field::Bad)
        throw RuntimeError(formatError("Read %s has BI length not consistent with seq length\n", read->name));
    Field bdField = checkField(b, "BD", n);
    if (bdField == Field::Bad)
        throw RuntimeError(formatError("Read %s has BD length not consistent with seq length\n", read->name));
    bool keepOQ = flags & KEEP_OQ;
    Field oqField = keepOQ ? checkField(b, "OQ", n) : Field::Absent;
    if (oqField == Field::Bad)
        throw RuntimeError(formatError("Read %s has OQ length not consistent with seq length\n", read->name));
    bool hasT0 = t0Field == Field::Good, hasBI = biField == Field::Good, hasBD = bdField == Field::Good;
    bool hasOQ = oqField == Field::Good;

    std::vector<int8_t> tpv((size_t)n);
    // Copied because tp points into the record, which may move below. Only the sign of each value
    // is used later.
    for (int i = 0; i < n; ++i) tpv[(size_t)i] = (int8_t)bam_aux_array_int(tp, (uint32_t)i);
    // Copied for the same reason: t0 would dangle after the realloc.
    const std::string t0s = hasT0 ? std::string(t0, (size_t)n) : std::string();

    // Room for the added fields plus the decoded bases that the read keeps at the end of its buffer.
    size_t per = (size_t)n + 4;
    // With 100 bases, keep_oq set and all three fields missing, this is data_len + 312 + 100.
    size_t need = (size_t)b->data_len + (hasBI ? 0 : per) + (hasBD ? 0 : per) + (keepOQ && !hasOQ ? per : 0) + (size_t)n;
    bool grew = false;
    if ((size_t)b->m_data < need) {
        // m_data is a signed 32-bit count, so a larger buffer could not be recorded.
        if (need > 0x7fffffff) throw std::bad_alloc();
        // Held apart from b->data, which stays valid if realloc fails.
        auto* d = (uint8_t*)realloc(b->data, need);
        if (!d) throw std::bad_alloc();
        b->data = d;
        b->m_data = (int32_t)need;
        grew = true;
    }

    // Starting values for the runs that tp and t0 say nothing about. A setting of 45 gives 'N'
    // (78); settings above 93 all end as '~'.
    const std::string flatIns((size_t)n, qualChar(flat_ins_qual + 33));
    const std::string flatDel((size_t)n, qualChar(flat_del_qual + 33));
    if (!hasBI) appendString(b, "BI", flatIns);
    else memcpy(mutableString(b, "BI"), flatIns.data(), (size_t)n);
    if (!hasBD) appendString(b, "BD", flatDel);
    else memcpy(mutableString(b, "BD"), flatDel.data(), (size_t)n);
    // OQ must be filled before the loop below, which can overwrite the base qualities. An OQ
    // already present is kept.
    if (keepOQ && !hasOQ) {
        std::string oq((size_t)n, 0);
        const uint8_t* q = bam_get_qual(b);
        for (int i = 0; i < n; ++i) oq[(size_t)i] = qualChar(q[i] + 33);
        appendString(b, "OQ", oq);
    }

    // Taken after the last append, since an append may move the data.
    char* bi = mutableString(b, "BI");
    char* bd = mutableString(b, "BD");
    uint8_t* q = bam_get_qual(b);
    for (int s = 0; s < n;) {
        int k = 1;
        while (s + k < n && bases[(size_t)(s + k)] == bases[(size_t)s]) ++k;
        // Bonus for the run length: 0 for a single base, 3 for two, 5 for three, 6 for four.
        int G = (int)std::lround(10.0 * log10Int(k));
        bool biSet = false, bdSet = false;
        // Looks at the first half of the run, rounded up: 3 positions of 5, 2 of 4. The first
        // negative tp sets BI and the first positive one sets BD, each for the whole run; zero
        // sets neither.
        for (int i = s; i < s + (k + 1) / 2; ++i) {
            int t = tpv[(size_t)i], qi = q[i];
            if (t < 0 && !biSet) {
                // Quality 30 in a run of two gives 30 + 33 + 3 = 66, 'B'.
                memset(bi + s, qualChar(qi + 33 + G), (size_t)k);
                biSet = true;
            }
            if (t > 0 && !bdSet) {
                int u = qi;
                if (hasT0) {
                    // Adds two error probabilities, that of this base and that of the t0 character
                    // at the end of the run. Qualities 20 and 20 give 0.01 + 0.01 = 0.02, which is
                    // quality 17. The result is never below 3.
                    double terms[2] = {-qi / 10.0, -((unsigned char)t0s[(size_t)(s + k - 1)] - 33) / 10.0};
                    u = std::max(3, (int)std::lround(-10.0 * log10SumLog10(terms, terms + 2)));
                }
                memset(bd + s, qualChar(u + 33 + G), (size_t)k);
                bdSet = true;
            }
        }
        // No positive tp was seen, so t0 alone decides. Its character already includes the 33: '5'
        // (53) in a run of two becomes '8' (56).
        if (hasT0 && !bdSet) memset(bd + s, qualChar((unsigned char)t0s[(size_t)(s + k - 1)] + G), (size_t)k);
        // Comes last in the run because the loop above still reads the old qualities. Zero keeps
        // them and a positive value replaces them all. A negative value, which parseOptions never
        // stores, takes the lower of BI and BD: '8' and '2' give 50 - 33 = 17.
        if (flat_base_qual != 0)
            for (int i = s; i < s + k; ++i)
                q[i] = flat_base_qual > 0 ? baseQual(flat_base_qual)
                                          : baseQual(std::min((unsigned char)bi[i], (unsigned char)bd[i]) - 33);
        s += k;
    }

    if (grew) br->init(b);  // the record may have moved: re-derive every pointer
    else br->clearCache();
    return read;
}

namespace {
TemplateReadFilterBuilder<UltimaReadFilter> ultimaReadFilterBuilder("UltimaReadFilter", kInternalFilterGroup);
}  // namespace
