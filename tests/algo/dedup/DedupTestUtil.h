// Reads for the duplicate-marking tests: BAMReads built from SAM-like fields over a two-contig header, with
// read groups of two libraries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"

namespace deduptest {

struct Reads {
    bamtest::HeaderPtr header = bamtest::makeHeader();
    ReadGroup groups[3];
    std::vector<std::unique_ptr<BAMRead>> owned;

    Reads() {
        groups[0].index = 0;
        groups[0].lb = "L1";
        groups[1].index = 1;
        groups[1].lb = "L2";
        groups[2].index = 2;
        groups[2].lb = "L1";
    }
    // A read of the given fields; bases all A, qualities all q; rg indexes groups.
    BAMRead* add(const char* name, uint16_t flag, int32_t tid, int32_t pos, const char* cigar, int q = 30,
                 int32_t mtid = -1, int32_t mpos = -1, int32_t isize = 0, int rg = 0) {
        auto ops = bamtest::parseCigar(cigar);
        const uint32_t qlen = cigar_qlen(ops.data(), (int)ops.size());
        const std::string seq(qlen, 'A');
        auto rec = bamtest::makeRecord(name, flag, tid, pos, cigar, seq.c_str(), q, 60, mtid, mpos, isize);
        owned.emplace_back(new BAMRead(rec.get(), header.get(), 0));
        BAMRead* r = owned.back().get();
        r->setReadGroup(&groups[rg]);
        return r;
    }
};

}  // namespace deduptest
