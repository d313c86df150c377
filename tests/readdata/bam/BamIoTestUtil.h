// Helpers of the BAM handle and writer tests: the simulated BAM of scripts/make-test-bam (made once per test
// program), records read through a handle as SAM lines, and samtools output split into lines.
#pragma once

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/BAMHandle.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "support/TestSupport.h"

namespace bamio {

inline std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// `samtools view` of a file (and a region) as lines; empty with *ok false when samtools fails.
inline std::vector<std::string> samtoolsView(const std::string& path, const std::string& region = "",
                                             bool* ok = nullptr) {
    std::string out;
    int rc = testsupport::runCommand("samtools view '" + path + "'" + (region.empty() ? "" : " '" + region + "'") +
                                         " 2>/dev/null",
                                     &out);
    if (ok) *ok = rc == 0;
    return lines(out);
}

// Every record of a handle from its current position, as SAM lines; *rc gets the last bam_read1 result.
inline std::vector<std::string> readAll(BAMHandle* h, int* rc = nullptr) {
    std::vector<std::string> out;
    bam1_t* b = nullptr;
    int r;
    while ((r = h->bam_read1(b)) > 0) out.push_back(bamtest::samLine(b, h->header));
    if (b) bam_destroy(b);
    if (rc) *rc = r;
    return out;
}

// Every record of one region through a fetch state, as SAM lines.
inline std::vector<std::string> fetchAll(BAMHandle::FetchState* fs, int tid, int64_t start, int64_t end,
                                         int* rc = nullptr, int64_t taken = INT64_MIN) {
    std::vector<std::string> out;
    int r = fs->fetch(tid, start, end, taken);
    bam1_t* b = nullptr;
    if (r >= 0)
        while ((r = fs->next(b)) > 0) out.push_back(bamtest::samLine(b, fs->handle->header));
    if (b) bam_destroy(b);
    if (rc) *rc = r;
    return out;
}

// The simulated BAM (with samtools' .bai) and its reference, made once per test program; "" when python3 or
// samtools is missing.
struct SimBam {
    std::string dir, bam, fasta;
};
inline const SimBam& simulatedBam() {
    static testsupport::TempDir tmpDir;  // removed at exit
    static testsupport::TempDir* tmp = &tmpDir;
    static SimBam sim = [] {
        SimBam s;
        if (!testsupport::haveTool("samtools") || !testsupport::haveTool("python3")) return s;
        s.dir = tmp->path();
        s.bam = tmp->file("sim.bam");
        s.fasta = tmp->file("sim.fa");
        std::string cmd = std::string(TESSARIN_SOURCE_DIR) + "/scripts/make-test-bam " + s.bam +
                          " --reads 20000 --seed 11 --threads 2 --ref " + s.fasta + " 2>/dev/null";
        if (testsupport::runCommand(cmd) != 0) s.bam.clear();
        return s;
    }();
    return sim;
}

#define SKIP_WITHOUT_SIMULATED_BAM(var)                                                      \
    const bamio::SimBam& var = bamio::simulatedBam();                                        \
    if (var.bam.empty()) GTEST_SKIP() << "samtools or python3 missing: no simulated BAM"

}  // namespace bamio
