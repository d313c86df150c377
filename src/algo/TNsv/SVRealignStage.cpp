// SV detection, the realignment of leftover breakpoints through an outside aligner.
//
// The command runs through the shell (a user's command may carry options or a pipe), with the reference, FASTQ
// and SAM paths single-quoted so that a file name cannot change what runs. A command that fails, dies or writes
// no SAM is reported and adds no calls; the run goes on.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "algo/TNsv/Realign.h"
#include "algo/TNsv/SVDetectionRun.h"
#include "base/Exception.h"

namespace {

// Gives breakpoints that the earlier stages left unresolved a second chance by realigning their
// sequences with an external command. RunRealignStage collects the remaining hits, writes them
// with the stored candidates to a FASTQ file, runs the command, reads the SAM back and writes the
// resulting calls. It relies on the IS, ID, DS and DD candidates and the used sequences handed to
// the inversion and deletion/duplication stages, so those must run first.
std::string realignShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: a'b becomes 'a'\''b'.
        if (c == '\'') q += "'\\''";
        else q += c;
    }
    return q + "'";
}

}  // namespace

std::string RealignCommandLine(const char* command, const char* reference, const std::string& fastq,
                               const std::string& sam, bool debug) {
    return std::string(command) + " " + realignShellQuote(reference ? reference : "") + " < " + realignShellQuote(fastq) + " > " +
           realignShellQuote(sam) + " " + (debug ? "" : "2>/dev/null");
}

// Returns an empty string on success, otherwise the reason as text. A command the shell cannot
// find shows up as exit status 127.
std::string RunRealignCommand(const std::string& commandLine) {
    // Pushes out buffered output first, so that it comes before anything the child prints.
    fflush(nullptr);
    const int rc = system(commandLine.c_str());
    if (rc == -1) return std::string("cannot run the shell: ") + strerror(errno);
    if (WIFSIGNALED(rc)) return "killed by signal " + std::to_string(WTERMSIG(rc));
    if (WIFEXITED(rc) && WEXITSTATUS(rc) != 0) return "exit status " + std::to_string(WEXITSTATUS(rc));
    return "";
}

void RunRealignStage(SVDetectionRun& r, const char* command, const char* referencePath, const std::string& scratch) {
    if (r.debug) fprintf(stderr, "\rRealigning...   \r");
    // Holds addresses of hits in r.table, which must not be resized until the stage ends.
    HitPtrMap leftovers;
    for (auto& [contig, hits] : r.table)
        for (PointMtStruct& h : hits) {
            if (!IsHitActive(h, r.groups)) continue;
            JunctionSeq fwd, rev;
            BuildJunctionSequences(h, fwd, rev);
            bool used = false;
            // A hit is dropped if either orientation overlaps a sequence already used by a call,
            // which avoids reporting the same junction twice.
            for (const JunctionSeq& u : r.usedSequences)
                if (JunctionSequencesOverlap(u, fwd) || JunctionSequencesOverlap(u, rev)) {
                    used = true;
                    break;
                }
            if (!used) leftovers[contig].push_back(&h);
        }
    const std::string fq = scratch + ".fq", sam = scratch + ".sam";
    // Deletes both scratch files on every way out, including exceptions and the early returns. It
    // refers to fq and sam, which are declared before it and so outlive it.
    struct Remove {
        const std::string &a, &b;
        ~Remove() {
            unlink(a.c_str());
            unlink(b.c_str());
        }
    } remove{fq, sam};
    FILE* f = fopen(fq.c_str(), "w");
    if (!f) throw RuntimeError(formatError("Failed to open file %s: %s", fq.c_str(), strerror(errno)));
    RealignedHits slots;
    try {
        DumpCandidateFastq(r.IS, f, "IS");
        DumpCandidatePairFastq(r.ID, f, "ID");
        DumpCandidateFastq(r.DS, f, "DS");
        DumpCandidatePairFastq(r.DD, f, "DD");
        for (const auto& [contig, list] : leftovers)
            DumpHitsForRealign(list, contig, r.groups, r.table, slots[contig], f, (unsigned)r.param.MinMutLen,
                               (unsigned)r.param.MinReadSupport, (unsigned)r.param.InitMinMutLen,
                               (unsigned)r.param.InitMinReadSupport);
    } catch (...) {
        fclose(f);
        throw;
    }
    // Closing flushes the remaining data, so a full disk may only show here, and the aligner must
    // find the file complete.
    if (fclose(f) != 0) throw RuntimeError(formatError("Failed to close file %s: %s", fq.c_str(), strerror(errno)));
    const std::string line = RealignCommandLine(command, referencePath, fq, sam, r.debug);
    std::string reason = RunRealignCommand(line);
    // A command can exit with 0 and still leave no readable SAM.
    if (reason.empty() && access(sam.c_str(), R_OK) != 0) reason = std::string("cannot open ") + sam + ": " + strerror(errno);
    if (!reason.empty()) {
        fprintf(stderr, "Error in realigning: %s: %s\n", line.c_str(), reason.c_str());
        return;
    }
    if (ReadRealignedSam(sam, leftovers, r.coverage, r.coveragePrefixes, slots, r.IS, r.ID, r.DS, r.DD,
                         (int)r.settings.maxSVSize) == -1)
        return;
    const unsigned minSize = (unsigned)r.param.MinSVSize, maxSize = r.settings.maxSVSize;
    // The four candidate lists and the leftover hits continue the same typedCounter used by the
    // earlier stages.
    WriteImpreciseCandidates(r.ctx, r.IS, r.out, "INV", &r.typedCounter, minSize, maxSize, false);
    WriteImpreciseCandidates(r.ctx, r.ID, r.out, "INV", &r.typedCounter, minSize, maxSize, false);
    WriteDelDupCandidates(r.ctx, r.DS, r.out, &r.typedCounter, minSize, maxSize);
    WriteDelDupCandidates(r.ctx, r.DD, r.out, &r.typedCounter, minSize, maxSize);
    WriteRealignedHits(r.ctx, leftovers, slots, r.out, &r.typedCounter, r.groups, r.usedSequences, r.enabled(SV_FUS),
                       minSize, maxSize);
}
