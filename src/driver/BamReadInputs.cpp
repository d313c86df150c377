// The driver's read-input backend over the BAM/CRAM handles, the ReadCache and the read-filter registry,
// registered before main.
#include <memory>

#include "driver/ReadInputs.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/bam/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/cram/CramRef.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// Hands out raw pointers that the caller owns: what a create, clone or open method returns goes
// back through the matching destroy or close method. The class has no data members, so one static
// instance can serve every caller.
class BamReadInputBackend final : public ReadInputBackend {
public:
    bool hasReadFilter(const std::string& name) override { return readFilterRegistry().contains(name); }
    ReadFilter* createReadFilter(const std::string& name, const char* options) override {
        // The leading :: selects the free factory function, because inside the class the plain
        // name finds this two-argument method first. The filter's name is passed twice, and
        // options may be null when the user gave none.
        return ::createReadFilter(name.c_str(), name.c_str(), options);
    }
    void destroyReadFilter(ReadFilter* filter) override { delete filter; }
    ReadGroupModifier* createReadGroupModifier(const char* text, int inputIndex) override {
        return new ReadGroupModifier(text, inputIndex);
    }
    void destroyReadGroupModifier(ReadGroupModifier* modifier) override { delete modifier; }

    BAMHandle* openInput(const std::string& path, FAHandle* reference) override {
        return openBamHandle(path.c_str(), reference, 1);
    }
    bool setInputOptions(BAMHandle* handle, const std::map<std::string, std::string>& options) override {
        return handle->setOptions(options);
    }
    bool isBam(BAMHandle* handle) override { return handle->isBam(); }
    void closeInput(BAMHandle* handle) override {
        // Null is let through here because close() is called through the pointer, which a bare
        // delete would not need.
        if (!handle) return;
        handle->close();
        delete handle;
    }
    ReadCache* createReadCache(const std::vector<BAMHandle*>& inputs,
                               const std::vector<ReadGroupModifier*>& modifiers) override {
        return new ReadCache(inputs, modifiers);
    }
    void headerContigs(ReadCache* cache, std::vector<Contig>& contigs) override {
        // Copies the list and replaces whatever contigs held, so the caller's copy does not depend
        // on the cache staying alive.
        contigs = cache->getHeader()->contigs;
    }
    int checkContigOrder(ReadCache* cache, const std::vector<Contig>& referenceContigs) override {
        const int result = ReadFileHeader::checkContigOrder(*cache->getHeader(), referenceContigs, 0);
        // A negative result leaves the cache's contig order as it was and is returned for the
        // caller to report or handle.
        if (result >= 0) cache->orderContigsAs(referenceContigs);
        return result;
    }
    uint64_t sumInputCounters(ReadCache* cache) override { return cache->sumInputCounters(); }
    bool initReadFilters(ReadCache* cache, const std::vector<ReadFilter*>& filters, FAHandle* reference,
                         thread_coop* pool) override {
        // Every filter is initialised even after one has failed, but the cache receives the list
        // only when all succeeded, so it never gets a partly initialised set.
        bool ok = true;
        for (ReadFilter* f : filters)
            if (!f->init(cache->getHeader(), reference, pool)) ok = false;
        if (ok) cache->setReadFilters(filters);
        return ok;
    }
    // CRAM inputs keep a reference cache per reference handle.
    void releaseCramRef(FAHandle* reference) override { releaseRefHandle(reference); }

    ReadCache* cloneReadCache(ReadCache* cache, FAHandle* reference) override { return cache->clone(reference); }
    void destroyReadCache(ReadCache* cache) override { delete cache; }
    void setContig(ReadCache* cache, const char* contig) override { cache->setContig(contig); }
    void advance(ReadCache* cache, Locus start, Locus end) override { cache->advance(start, end); }
    void readAhead(ReadCache* cache, Locus end) override { cache->readAhead(end); }
    int fillFromInputs(ReadCache* cache, int max) override { return cache->fillFromInputs(max); }
    uint64_t readCount(const ReadCache* cache) override { return cache->readCount(); }
};

BamReadInputBackend backend;
// The comma expression exists to run the registration during static initialisation. The backend is
// defined first because objects of one source file are initialised in order of definition.
const bool registered = (setReadInputBackend(&backend), true);

}  // namespace
