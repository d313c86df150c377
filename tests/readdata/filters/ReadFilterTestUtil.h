// Helpers of the read-filter tests: filters made from strings with their messages captured, the committed
// filter fixture as reads, and the names a filter keeps.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "support/TestSupport.h"

namespace filtertest {

// Creates a filter from its string; *err receives what it printed.
inline std::unique_ptr<ReadFilter> make(const std::string& text, std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    ReadFilter* f = readFilterFromString(text.c_str());
    std::string e = testing::internal::GetCapturedStderr();
    if (err) *err = e;
    return std::unique_ptr<ReadFilter>(f);
}

// The messages of a filter string that must fail.
inline std::string failure(const std::string& text) {
    std::string err;
    auto f = make(text, &err);
    EXPECT_FALSE(f) << text;
    return err;
}

// What the registered filter's usage prints.
inline std::string usageText(const char* name) {
    testing::internal::CaptureStderr();
    readFilterRegistry().find(name)->usage(name);
    return testing::internal::GetCapturedStderr();
}

inline std::string fixtureBam() { return std::string(TESSARIN_TEST_DATA) + "/filters/reads.bam"; }

struct Fixture {
    bamtest::BamFile file;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

inline const Fixture& fixture() {
    static Fixture* f = [] {
        auto* fx = new Fixture;
        fx->file = bamtest::readBam(fixtureBam());
        for (const auto& r : fx->file.records)
            fx->reads.push_back(std::make_unique<BAMRead>(r.get(), fx->file.header.get(), 0));
        return fx;
    }();
    return *f;
}

// Names of the fixture reads that the filter keeps, in file order. Filters that rewrite are not used here.
inline std::vector<std::string> kept(ReadFilter& filter) {
    std::vector<std::string> out;
    for (const auto& r : fixture().reads) {
        Read* res = filter.apply(r.get());
        EXPECT_TRUE(res == nullptr || res == r.get()) << filter.name << " replaced a read";
        if (res) out.push_back(r->name);
    }
    return out;
}

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// A rewritten record must stay valid: its CIGAR covers its sequence, our checks accept it, and samtools reads
// it back (SAM text to BAM, quickcheck, BAM to SAM) to the same text. Header: bamtest::makeHeader's contigs.
inline void expectValidRecord(const bam1_t* b, const bam_header_t* h, const std::string& dir) {
    EXPECT_EQ(cigar_qlen(bam_get_cigar(b), b->core.n_cigar), (uint32_t)b->core.l_qseq);
    EXPECT_NO_THROW(bam_validate(b));
    if (!testsupport::haveTool("samtools")) return;
    std::string sam;
    for (int i = 0; i < h->n_targets; ++i)
        sam += std::string("@SQ\tSN:") + h->target_name[i] + "\tLN:" + std::to_string(h->target_len[i]) + "\n";
    std::string line = bamtest::samLine(b, h) + "\n";
    testsupport::writeFile(dir + "/one.sam", sam + line);
    std::string out;
    ASSERT_EQ(testsupport::runCommand("samtools view -b -o " + dir + "/one.bam " + dir + "/one.sam && samtools quickcheck " +
                                          dir + "/one.bam && samtools view " + dir + "/one.bam",
                                      &out),
              0);
    EXPECT_EQ(out, line);
}

}  // namespace filtertest
