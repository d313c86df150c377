// SV detection: the calls of a tumor/normal pair from the two evidence files of the TNsv walk.
//
// RunSVDetection reads the breakpoint (data) file into memory, pairs breakpoints into inversions, deletions,
// duplications, breakends and insertions from their soft clips, collects read-pair support for the candidates
// (ClusterPairs, one task per 1 Mb window), optionally realigns the leftover breakpoints through an outside aligner,
// and writes one coordinate-sorted SV VCF. It runs once, on the calling thread, after the walk; the heavy loops run
// as tasks on the given pool (null: on the calling thread, in the same order). Every pool phase waits for all its
// tasks and then rethrows the first exception in task order.
//
// Ownership: everything lives for one call; the scratch base and the ".unsorted" file are removed on every path.
// Errors: RuntimeError "Failed to open file %s: %s" / "Failed to close file %s: %s" / "Failed to write to file
// %s: %s"; a failing realignment is reported on the standard error stream and adds no calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/TNsv/HitGroups.h"
#include "algo/TNsv/SVCoreRecords.h"
#include "algo/TNsv/TNsv.h"
#include "readdata/genome/Contig.h"

class FAHandle;
class ReadCache;
class thread_coop;

// One contig to read: [start, end).
struct SVRegion {
    std::string contig;
    uint32_t start = 0;
    uint32_t end = 0;
};

// The settings the detection derives from the parameter block.
struct SVDetectionSettings {
    uint32_t maxSVSize = 2147483647u;
    uint32_t svTypes = 0;
    float mapqThreshold = 6.0f;
};
SVDetectionSettings DeriveSVDetectionSettings(const TNsv::OncoSVAlgoParam& p);
// The automatic min_read_support from the number of records with rct > 3 (records: whether there are any).
int AutoMinReadSupport(uint64_t strongRecords, bool haveRecords);
// The SV VCF header text of a run.
std::string SVDetectionHeader(bool synMode, const std::string& tumor, const std::string& normal);

int RunSVDetection(const std::string& algo, thread_coop* pool, const std::string& dataPath,
                   const std::string& matePath, const std::string& output, const TNsv::OncoSVAlgoParam& param,
                   const std::string samples[2], const char* mapCommand, const char* referencePath,
                   const std::string& scratchBase, const std::vector<std::string>& coveragePrefixes,
                   const std::vector<SVRegion>& regions, bool debug, FAHandle* reference, const ReadCache* reads,
                   int tumorIndex, const TNsv::OncoSVAlgoParam& walkParam, const std::string& tempDir);

// The shell command of the realignment: the user's command, then the reference, "<" FASTQ and ">" SAM, each path
// single-quoted for the shell, and "2>/dev/null" unless debugging.
std::string RealignCommandLine(const char* command, const char* reference, const std::string& fastq,
                               const std::string& sam, bool debug);
// Runs the command; "" when it exited with status 0, else the reason ("exit status 1", "killed by signal 9",
// "cannot run the shell").
std::string RunRealignCommand(const std::string& commandLine);
