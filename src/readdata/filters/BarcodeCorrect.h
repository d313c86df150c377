// Cell-barcode correction: a read transform that reads each read's barcode from one tag (default "CR") and
// writes the corrected barcode into another (default "CB") when the barcode is on a whitelist, or when exactly
// one whitelist entry lies nearest to it within `ecc_lev_dist` edits; uncorrectable reads are dropped by
// default. With `check_ed` set it instead keeps only reads whose existing correction was larger than check_ed.
// Every distance found is counted; the histogram ("ed\tcounts") is printed when the original object is
// destroyed. Registered as "CorrectBarcodeReadTransform" (not listed in the help).
//
// `CorrectBarcode` holds the options, whitelist and counters; the transform forwards to it.
// Ownership: the object made by the builder owns the mutex shared with its clones; clones must be destroyed
// before it (each adds its counters to the object it was copied from).
// Threading: each walker's clone has its own whitelist copy and counters; only the merge of counters at a
// clone's destruction takes the shared mutex, so clones may be destroyed on different threads.
// Errors: "requires whitelist" fails parseOptions, an unreadable whitelist fails init (both printed); reads
// that cannot be handled are dropped, never reported.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "readdata/filters/BarcodeDistance.h"
#include "readdata/reads/ReadFilter.h"

class CorrectBarcode {
public:
    static constexpr int kBins = 16;

    explicit CorrectBarcode(const char* name);
    virtual ~CorrectBarcode();
    virtual CorrectBarcode* clone() const;
    virtual bool parseOptions(const char* options);
    virtual bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop);
    // The read (tagged or not), a new read for reads that are not BAMReads, or null when dropped.
    virtual Read* apply(Read* read);
    // The record (changed in place) or null when dropped.
    virtual bam1_t* apply(bam1_t* b);

    std::string name;
    bool copy = false;
    std::string whitelist;
    std::string uncorrected_barcode_tag = "CR";
    std::string corrected_barcode_tag = "CB";
    int32_t barcode_len = 0;
    int32_t ecc_dist = 2;
    int32_t ecc_lev_dist = 2;
    int32_t ecc_dangling = 1;
    int32_t debug = 0;
    int32_t check_ed = 0;
    int32_t rm_no_cb = 1;
    BarcodeDistance distance;
    std::set<std::string> whitelistSet;
    uint64_t counts[kBins] = {};
    CorrectBarcode* source = nullptr;
    std::mutex* lock = nullptr;

protected:
    CorrectBarcode(const CorrectBarcode&) = default;
    CorrectBarcode& operator=(const CorrectBarcode&) = delete;

private:
    bam1_t* correct(bam1_t* b);
    bam1_t* check(bam1_t* b);
    void count(int64_t d) { ++counts[d < 0 ? kBins - 1 : d > kBins - 1 ? kBins - 1 : d]; }
};

class CorrectBarcodeReadTransform : public ClonableReadFilter<CorrectBarcodeReadTransform> {
public:
    explicit CorrectBarcodeReadTransform(const char* name);
    CorrectBarcodeReadTransform(const char* name, CorrectBarcode* barcode) : ClonableReadFilter(name), barcode(barcode) {}
    ~CorrectBarcodeReadTransform() override;
    // A walker's copy: the inner barcode object is cloned (its counters go back to this one's).
    CorrectBarcodeReadTransform(const CorrectBarcodeReadTransform& other) : ClonableReadFilter(other), barcode(other.barcode->clone()) {}
    CorrectBarcodeReadTransform& operator=(const CorrectBarcodeReadTransform&) = delete;

    Read* apply(Read* read) override { return barcode->apply(read); }
    bool parseOptions(const char* options) override { return barcode->parseOptions(options); }
    bool init(const ReadFileHeader* header, FAHandle* reference, thread_coop* coop) override {
        return barcode->init(header, reference, coop);
    }
    size_t extraBytes(const ReadGroup*, const bam1_t*, size_t) const override { return 64; }
    static void usage(const char* name);

    CorrectBarcode* barcode;   // owned
};
