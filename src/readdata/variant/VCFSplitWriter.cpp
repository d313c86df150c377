#include "readdata/variant/VCFSplitWriter.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>

#include "base/Exception.h"
#include "base/io/IOHandle.h"
#include "readdata/variant/VCFHeader.h"

namespace {

constexpr int64_t kReadBuffer = 65535;

// Finishes a group writer's contig index: registered when it has entries, deleted otherwise.
void finishGroupContig(VCFWriter* w) {
    w->cache.flush();
    if (!w->current) return;
    if (w->current->count > 0) {
        w->current->finish();
        w->index->addContigIndex(w->current);
    } else {
        delete w->current;
    }
    w->current = nullptr;
}

// The state of one input line as it is routed, column by column, across reads.
struct LineRouter {
    enum Column { CHROM = 0, POS = 1, ID = 2, INFO = 7, FORMAT = 8, SAMPLES = 9 };

    int column = 0;
    bool header = false;      // a "#" line: everything goes to the main file
    bool lineStart = true;
    std::string chrom;        // up to a little more than the contig name
    int64_t pos = 0;
    bool posDigits = false;
    bool posBad = false;
    int64_t refLength = 0;
    // INFO: "END=" looked for at the start and after each ';'.
    int infoLength = 0;       // bytes of INFO seen
    bool infoFirstHeld = false;  // INFO's first byte was "." and is not written yet
    int endMatch = 0;         // bytes of "END=" matched at the current entry start (-1: not at an entry start)
    bool endReading = false;
    bool endValid = false;
    int64_t endValue = 0;
    bool endFound = false;
    std::vector<char> groupLineOpen;  // per group: its line is not ended yet

    void reset(size_t groups) {
        column = 0;
        header = false;
        lineStart = true;
        chrom.clear();
        pos = 0;
        posDigits = false;
        posBad = false;
        refLength = 0;
        infoLength = 0;
        infoFirstHeld = false;
        endMatch = 0;
        endReading = false;
        endValid = false;
        endValue = 0;
        endFound = false;
        groupLineOpen.assign(groups, 1);
    }
};

}  // namespace

VCFSplitWriter::VCFSplitWriter(const std::string& name, const GenomeIndex::Param& param) : GVCFWriter(name, param) {}

VCFSplitWriter::~VCFSplitWriter() { clearGroups(); }

void VCFSplitWriter::clearGroups() {
    for (VCFWriter* w : groupWriters) delete w;
    groupWriters.clear();
    groupPaths.clear();
    sampleGroups.clear();
}

void VCFSplitWriter::open(const std::string& file, const SampleGroups& groups) {
    VCFWriter::open(file);
    clearGroups();
    int g = 0;
    for (const auto& group : groups) {
        std::unique_ptr<VCFWriter> w(new VCFWriter(name));
        w->open(group.first);
        groupWriters.push_back(w.release());
        int last = -1;
        for (int s : group.second) {
            assert(s >= 0);
            if ((size_t)s >= sampleGroups.size()) sampleGroups.resize((size_t)s + 1, -1);
            assert(sampleGroups[s] < 0 && "smgrps[is] < 0");
            sampleGroups[s] = g;
            last = std::max(last, s);
        }
        if (last >= 0) sampleGroups[last] |= kLastSampleBit;
        groupPaths.push_back(group.first);
        ++g;
    }
    recordNumber = 0;
}

void VCFSplitWriter::writeHeader(const VCFHeader& header) {
    // A group naming a sample the header lacks would lose that column without a word.
    if (sampleGroups.size() > header.samples.size())
        for (size_t s = header.samples.size(); s < sampleGroups.size(); ++s)
            if (sampleGroups[s] >= 0)
                throw RuntimeError(formatError("%s: sample index %d of split group %s is not in the header\n",
                                               name.c_str(), (int)s,
                                               groupPaths[sampleGroups[s] & ~kLastSampleBit].c_str()));
    VCFHeader copy(header);
    copy.samples.clear();
    VCFWriter::writeHeader(copy);
    for (size_t g = 0; g < groupWriters.size(); ++g) {
        copy.samples.clear();
        for (size_t s = 0; s < sampleGroups.size(); ++s)
            if (sampleGroups[s] >= 0 && (size_t)(sampleGroups[s] & ~kLastSampleBit) == g)
                copy.samples.push_back(header.samples[s]);
        groupWriters[g]->writeHeader(copy);
    }
}

int VCFSplitWriter::setThreadCoop(thread_coop* pool) {
    for (VCFWriter* w : groupWriters) w->setThreadCoop(pool);
    return cache.setThreadCoop(pool);
}

void VCFSplitWriter::close() {
    VCFWriter::close();
    for (VCFWriter* w : groupWriters) {
        finishGroupContig(w);
        w->close();
    }
    clearGroups();
}

void VCFSplitWriter::copy(IOHandle* stream, GenomeIndex::ContigIndex* ci) {
    assert(current && ci->name == current->name && "ci->name == tci->name");
    for (VCFWriter* w : groupWriters) {
        if (w->current && w->current->name == ci->name) continue;
        finishGroupContig(w);
        w->current = w->index->newContigIndex(ci->name.c_str());
        w->current->reset(w->output->seek(0, 1));
    }
    const size_t ngroups = groupWriters.size();
    bool failed = false;
    bool stopped = false;  // a corrupted record: copying stops
    std::vector<char> buffer((size_t)kReadBuffer + 1);
    char* buf = buffer.data();

    IOHandle* out = output;
    auto toMain = [&](const char* p, size_t n) {
        if (n) out->write(p, (int64_t)n);
    };
    auto toGroups = [&](const char* p, size_t n) {
        if (n)
            for (VCFWriter* w : groupWriters) w->output->write(p, (int64_t)n);
    };
    auto toGroup = [&](int g, const char* p, size_t n) {
        if (n) groupWriters[(size_t)g]->output->write(p, (int64_t)n);
    };
    char recid[32];
    LineRouter L;
    L.reset(ngroups);

    // Called with a column's bytes (no tab, no newline); the column may arrive in several parts.
    auto columnBytes = [&](const char* p, size_t n) {
        if (L.header) {
            toMain(p, n);
            return;
        }
        switch (L.column) {
            case LineRouter::CHROM:
                toMain(p, n);
                toGroups(p, n);
                if (L.chrom.size() <= ci->name.size()) L.chrom.append(p, std::min(n, ci->name.size() + 1));
                break;
            case LineRouter::POS:
                toMain(p, n);
                toGroups(p, n);
                for (size_t i = 0; i < n; ++i) {
                    if (p[i] < '0' || p[i] > '9' || L.pos > INT32_MAX) {
                        L.posBad = true;
                        break;
                    }
                    L.pos = L.pos * 10 + (p[i] - '0');
                    L.posDigits = true;
                }
                break;
            case LineRouter::INFO:
                for (size_t i = 0; i < n; ++i) {
                    const char c = p[i];
                    if (L.endReading) {
                        if (c >= '0' && c <= '9' && L.endValue <= INT32_MAX) {
                            L.endValue = L.endValue * 10 + (c - '0');
                            L.endValid = true;
                        } else if (c == ';') {
                            L.endReading = false;
                            if (L.endValid) L.endFound = true;
                        } else {
                            L.endReading = false;
                            L.endValid = false;
                        }
                    } else if (L.endMatch >= 0 && !L.endFound) {
                        if (c == "END="[L.endMatch]) {
                            if (++L.endMatch == 4) {
                                L.endReading = true;
                                L.endValue = 0;
                                L.endValid = false;
                                L.endMatch = -1;
                            }
                        } else {
                            L.endMatch = -1;
                        }
                    }
                    if (c == ';' && !L.endReading) L.endMatch = 0;
                }
                // "." alone is left out; anything else follows "RECID=n;".
                if (L.infoLength == 0 && n > 0) {
                    if (n == 1 && p[0] == '.') {
                        L.infoFirstHeld = true;
                    } else {
                        toMain(";", 1);
                        toMain(p, n);
                    }
                } else if (n > 0) {
                    if (L.infoFirstHeld) {
                        toMain(";.", 2);
                        L.infoFirstHeld = false;
                    }
                    toMain(p, n);
                }
                L.infoLength += (int)std::min<size_t>(n, 1 << 20);
                break;
            case LineRouter::FORMAT:
                toGroups(p, n);
                break;
            default:
                if (L.column < LineRouter::INFO) {
                    toMain(p, n);
                    if (L.column == 3) L.refLength += (int64_t)n;
                } else {
                    const size_t s = (size_t)(L.column - LineRouter::SAMPLES);
                    if (s < sampleGroups.size() && sampleGroups[s] >= 0)
                        toGroup(sampleGroups[s] & ~kLastSampleBit, p, n);
                }
                break;
        }
    };
    // Called at the start of a column (after the previous separator).
    auto columnStart = [&] {
        if (L.header) return;
        if (L.column >= LineRouter::ID && L.column < LineRouter::INFO) {
            toGroups(".", 1);
        } else if (L.column == LineRouter::INFO) {
            const int k = snprintf(recid, sizeof recid, "RECID=%d", recordNumber);
            toMain(recid, (size_t)k);
            toGroups(recid, (size_t)k);
        }
    };
    auto fail = [&](bool noPos) {
        if (noPos)
            fprintf(stderr, "%s: corrupted temp file, no POS column at record %d\n", name.c_str(), recordNumber);
        else
            fprintf(stderr, "%s: corrupted temp file, invalid POS column at record %d\n", name.c_str(), recordNumber);
        failed = stopped = true;
    };
    // A tab ends the current column; false when the record is corrupted.
    auto columnEnd = [&]() -> bool {
        if (L.header) {
            toMain("\t", 1);
            return true;
        }
        switch (L.column) {
            case LineRouter::CHROM:
                if (L.chrom != ci->name) {
                    fprintf(stderr, "%s: corrupted temp file, record %d is not on contig %s\n", name.c_str(),
                            recordNumber, ci->name.c_str());
                    failed = stopped = true;
                    return false;
                }
                toMain("\t", 1);
                toGroups("\t", 1);
                break;
            case LineRouter::POS:
                if (L.posBad || !L.posDigits) {
                    fail(false);
                    return false;
                }
                toMain("\t", 1);
                toGroups("\t", 1);
                break;
            case LineRouter::INFO:
                if (L.endReading && L.endValid) L.endFound = true;
                L.endReading = false;
                if (L.infoFirstHeld) L.infoFirstHeld = false;  // INFO was "." alone
                toMain("\n", 1);
                toGroups("\t", 1);
                break;
            case LineRouter::FORMAT:
                toGroups("\t", 1);
                break;
            default:
                if (L.column < LineRouter::INFO) {
                    toMain("\t", 1);
                    toGroups("\t", 1);
                } else {
                    const size_t s = (size_t)(L.column - LineRouter::SAMPLES);
                    if (s < sampleGroups.size() && sampleGroups[s] >= 0) {
                        const int g = sampleGroups[s] & ~kLastSampleBit;
                        if (sampleGroups[s] & kLastSampleBit) {
                            toGroup(g, "\n", 1);
                            L.groupLineOpen[(size_t)g] = 0;
                        } else {
                            toGroup(g, "\t", 1);
                        }
                    }
                }
                break;
        }
        ++L.column;
        columnStart();
        return true;
    };
    // A newline ends the line.
    auto lineEnd = [&]() -> bool {
        if (L.header) {
            toMain("\n", 1);
            L.reset(ngroups);
            return true;
        }
        if (L.column == LineRouter::CHROM) {
            fail(true);
            return false;
        }
        if (L.column == LineRouter::POS) {
            fail(false);
            return false;
        }
        if (L.column == LineRouter::INFO) {
            if (L.endReading && L.endValid) L.endFound = true;
        }
        // The main line ends after INFO, a group's after its last sample; lines that stop short are ended here.
        if (L.column <= LineRouter::INFO) {
            if (L.column < LineRouter::INFO) {
                // Columns up to INFO missing: the files still get complete lines.
                while (L.column < LineRouter::INFO) {
                    toMain("\t", 1);
                    toGroups("\t", 1);
                    ++L.column;
                    columnStart();
                }
            }
            toMain("\n", 1);
        }
        for (size_t g = 0; g < ngroups; ++g)
            if (L.groupLineOpen[g]) toGroup((int)g, "\n", 1);
        const int64_t start = L.pos - 1;
        int64_t end = start + L.refLength;
        if (L.endFound && L.endValue > start) end = L.endValue;
        if (start >= 0) {
            addIndexEntry((uint32_t)start, (uint32_t)end);
            for (VCFWriter* w : groupWriters) w->addIndexEntry((uint32_t)start, (uint32_t)end);
        }
        ++recordNumber;
        L.reset(ngroups);
        return true;
    };

    std::string readError;
    if (stream->seek(ci->startOffset, 0) < 0) {
        readError = stream->strerror();
        failed = true;
    }
    bool inLine = false;
    while (!failed && !stopped && stream->tell() < ci->endOffset) {
        const int64_t n = stream->read_until(buf, kReadBuffer, '\n');
        if (n < 0) {
            readError = stream->strerror();
            failed = true;
            break;
        }
        if (n == 0) {
            readError = "truncated";
            failed = true;
            break;
        }
        const char* p = buf;
        const char* e = buf + n;
        if (L.lineStart) {
            L.header = p[0] == '#';
            L.lineStart = false;
            inLine = true;
        }
        while (p < e && !stopped) {
            const char* t = p;
            while (t < e && *t != '\t' && *t != '\n') ++t;
            columnBytes(p, (size_t)(t - p));
            if (t == e) {
                p = e;
                break;
            }
            if (*t == '\t') {
                if (!columnEnd()) break;
            } else {
                if (!lineEnd()) break;
                inLine = false;
            }
            p = t + 1;
        }
    }
    if (!failed && inLine) readError = "truncated";
    if (!readError.empty()) {
        const char* text = readError.empty() ? "truncated" : readError.c_str();
        fputs(formatError("%s: Failed to read from temp file, %s\n", name.c_str(), text), stderr);
        failed = true;
    }
    for (size_t g = 0; g < ngroups; ++g) {
        IOHandle* o = groupWriters[g]->output;
        if (o->error()) {
            fputs(formatError("%s: Failed to write to file %s, %s\n", name.c_str(), groupPaths[g].c_str(),
                              o->strerror()),
                  stderr);
            failed = true;
        }
    }
    if (output->error()) {
        fputs(formatError("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), output->strerror()),
              stderr);
        failed = true;
    }
    if (failed) throw RuntimeError(formatError("%s: Error splitting output", name.c_str()));
}
