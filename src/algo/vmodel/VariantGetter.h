// VariantGetter: the read-only view of one VCF record that the tumor/normal filters, the somatic clustering and
// the variant models share.
//
// The constructor clears a caller's VariantContext and fills it from one raw record of a VCFCache (an Event whose
// line the cache has split in place); the accessors then read that context. The getter owns nothing: REF and ALT
// point into the event's line (a symbolic allele "<...>" becomes a one-byte code below 32, see isSymbolic), so
// they stay valid only while the cache holds the event; every other field is a copy. INFO and FORMAT keep the
// value texts split at ',' (a flag is a key with an empty list).
//
// Threading: one getter and one context per thread; nothing is shared. Errors: none; malformed columns are
// taken as they stand (a QUAL text without a leading number reads as 0).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "readdata/genome/Locus.h"
#include "readdata/variant/VCFCache.h"
#include "readdata/variant/VariantContext.h"

class VCFHeader;

class VariantGetter {
public:
    // Fills ctx from the event; the header supplies the sample names of the sample columns, nothing else.
    VariantGetter(const VCFCache::Event& event, const VCFHeader& header, VariantContext& ctx);

    const VariantContext& context() const { return *ctx; }
    const std::string& contig() const { return ctx->contig; }
    Locus pos() const { return (Locus)ctx->pos; }
    Locus end() const { return (Locus)ctx->end; }
    // Empty when the column was ".".
    const std::string& id() const { return ctx->id; }
    const Allele& ref() const { return ctx->ref; }
    // In ALT order; empty when the column was ".".
    const std::vector<Allele>& alts() const { return ctx->alts; }
    // NaN when the column was ".".
    double qual() const { return ctx->qual; }
    const std::set<std::string>& filters() const { return ctx->filters; }

    // A symbolic allele holds one code byte below 32 (no base letter is).
    static bool isSymbolic(const Allele& allele) {
        return allele.length == 1 && allele.bases && (unsigned char)allele.bases[0] < 32;
    }

    // The key's values; a shared empty list when the key is absent (and for a flag).
    const std::vector<std::string>& info(const std::string& key) const;
    bool hasInfo(const std::string& key) const { return ctx->info.count(key) != 0; }
    // The named sample's values for the key; an empty list when the sample or the key is absent.
    const std::vector<std::string>& format(const std::string& sample, const std::string& key) const {
        return ctx->getFormat(sample, key);
    }

private:
    VariantContext* ctx;
};
