/*
 * Turns the option string into a VCF cache and selection settings, then hands each read to a
 * ReadPhaser built from them. The calls must come in order: parseOptions creates the cache, init
 * checks its contigs and builds the phaser, and apply uses that phaser. A clone builds its own
 * phaser from copied settings, so it is ready for apply without a call to init.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "algo/phaser/ReadPhaser.h"
#include "base/StringUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFCache.h"

PhasedReadFilter::~PhasedReadFilter()
{
    // The phaser goes first because it was built with pointers to the cache and the reference.
    delete phaser;
    delete vcfcache;
    delete reference;
}

Read* PhasedReadFilter::apply(Read* read)
{
    if (!read)
        return nullptr;
    return phaser->processRead(read);
}

bool PhasedReadFilter::parseOptions(const char* options)
{
    if (!options)
        return true;
    std::map<std::string, std::string> kv;
    splitToMap(options, ",", "=", kv);
    // A bad option clears ok without ending the loop over the keys, so one call can report errors
    // in several of them.
    bool ok = true;
    for (const auto& [key, value] : kv) {
        if (key == "dbg") {
            dbg = true;
        } else if (key == "phase_select") {
            if (value.compare(0, 3, "tag") == 0) {
                // A bare "tag" keeps the HP default; otherwise the value must be exactly six
                // characters, the last two becoming the tag name.
                if (value.size() <= 3)
                    continue;
                if (value.size() == 6 && value[3] == ':') {
                    tag[0] = value[4];
                    tag[1] = value[5];
                } else {
                    fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", name.c_str());
                    ok = false;
                }
                continue;
            }
            const char* p = value.c_str();
            // Reads numbers joined by '+' and sets one bit for each: 1+2 gives 1<<1 | 1<<2 = 6. A
            // trailing '+' is refused, since strtol then consumes nothing and end stays at p.
            for (;;) {
                char* end = nullptr;
                errno = 0;
                const long h = strtol(p, &end, 0);
                if (end == p || (*end != '+' && *end != '\0')) {
                    fprintf(stderr, "%s: Invalid phase_select %s\n", name.c_str(), value.c_str());
                    ok = false;
                    break;
                }
                // keep_mask has 32 bits, so 31 is the largest shift allowed.
                if (h < 0 || h > 31) {
                    fprintf(stderr, "%s: Invalid phase %d\n", name.c_str(), (int)h);
                    ok = false;
                    break;
                }
                keep_mask |= 1u << h;
                if (*end == '\0')
                    break;
                p = end + 1;
            }
        } else if (key == "phased_vcf") {
            delete vcfcache;
            // Nulled before the new cache is built, so that an exception from its constructor
            // leaves no dangling pointer for the destructor.
            vcfcache = nullptr;
            vcfcache = new VCFCache(value);
        } else {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    if (!vcfcache) {
        fprintf(stderr, "%s: missing option phased_vcf\n", name.c_str());
        return false;
    }
    return ok;
}

// Strict check: a phased VCF that names a contig the inputs lack is refused as well as one whose lengths differ.
bool PhasedReadFilter::init(const ReadFileHeader* header, FAHandle* ref, thread_coop*)
{
    if (!vcfcache || !vcfcache->checkContigs(header->contigs, header->contigMap, true)) {
        fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n", name.c_str());
        return false;
    }
    if (ref)
        reference = new FAHandle(*ref);
    assert(!phaser && "!phaser");
    assert(vcfcache && "vcfcache");
    phaser = new ReadPhaser(keep_mask, tag, reference, vcfcache, dbg);
    return true;
}

// Needs a loaded vcfcache. The phaser is built last because it takes the clone's own reference and
// cache, not the creator's.
ReadFilter* PhasedReadFilter::clone(FAHandle* ref) const
{
    auto* f = new PhasedReadFilter(name.c_str());
    f->keep_mask = keep_mask;
    f->tag[0] = tag[0];
    f->tag[1] = tag[1];
    f->dbg = dbg;
    if (ref)
        f->reference = new FAHandle(*ref);
    f->vcfcache = vcfcache->clone();
    f->phaser = new ReadPhaser(f->keep_mask, f->tag, f->reference, f->vcfcache, f->dbg);
    return f;
}

void PhasedReadFilter::usage(const char* name)
{
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
    fprintf(stderr, "\n");
}

static TemplateReadFilterBuilder<PhasedReadFilter> gPhasedReadFilterBuilder("PhasedReadFilter", "PhasedReadFilter");
