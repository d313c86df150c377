// ApplyVarCal's output header: the input's header with the models' INFO and FILTER lines merged in (sorted by ID
// just before #CHROM) and the recalibration command lines placed after the input's own command lines.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/vqsr/ApplyVarCal.h"
#include "algo/vqsr/Tranche.h"
#include "base/Exception.h"
#include "base/io/IOHandle.h"

namespace {

// One header line (newline included) read in pieces of at most 4095 bytes; first receives the first piece.
// False at the end of the file; a read error throws.
bool readLine(IOHandle* in, const std::string& algo, const std::string& path, std::string& line, std::string& first) {
    char buffer[4096];
    line.clear();
    first.clear();
    // A line longer than the buffer takes several rounds, and the loop ends only at a newline or
    // the end of the file.
    for (bool firstPiece = true;; firstPiece = false) {
        const int64_t n = in->read_until(buffer, 4095, '\n');
        if (n < 0) throw RuntimeError(algo + ": Failed to read from file " + path + ", " + in->strerror());
        // A last line without a newline is still returned as true; the next call then reads
        // nothing and returns false.
        if (n == 0) return !line.empty();
        line.append(buffer, (size_t)n);
        if (firstPiece) first.assign(buffer, (size_t)n);
        if (buffer[n - 1] == '\n') return true;
    }
}

// Throws instead of returning null, so callers can use the handle unchecked. They own it and wrap
// it in a unique_ptr at once.
IOHandle* openInput(const std::string& algo, const std::string& path) {
    IOHandle* in = openMaybeBgzf(path.c_str(), "r");
    if (!in) throw RuntimeError(algo + ": Failed to open file " + path + ", " + strerror(errno));
    return in;
}

// Takes ownership, so callers pass holder.release(). The error state is checked before closing,
// and the handle is freed on the throwing path as well.
void finishInput(IOHandle* in, const std::string& algo) {
    std::unique_ptr<IOHandle> holder(in);
    if (in->error()) throw RuntimeError(algo + ": " + in->strerror());
    in->close();
}

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

void writeText(IOHandle* out, const std::string& text) { out->write(text.data(), (int64_t)text.size()); }

void writeCommandLineHeader(VCFWriter* writer, const std::string& algo, const std::string& commandLine) {
    char date[64];
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "%FT%TZ", &tmv);
    // Sized from the command line, which has no fixed limit, with 1024 bytes spare for the fixed
    // text, the date and the algo name that appears twice.
    std::vector<char> buffer(commandLine.size() + 1024);
    snprintf(buffer.data(), buffer.size(), "##TessarinCommandLine.%s=<ID=%s,%s=\"%s\",%s=\"%s\",%s=\"%s\">\n",
             algo.c_str(), algo.c_str(), "Version", "tessarin-genomics-202308", "Date", date, "CommandLine",
             commandLine.c_str());
    writer->getOutput()->puts(buffer.data());
}

}  // namespace

// Splits the text between "<" and ">" at commas and returns the value of the first piece starting
// with "ID=". For ##INFO=<ID=DP,Number=1,Description="a, b"> the first piece is "ID=DP", giving
// "DP". The ID need not come first.
std::string headerLineId(const std::string& line) {
    const size_t open = line.find("=<");
    if (open == std::string::npos) return "";
    std::string body = line.substr(open + 2);
    if (!body.empty() && body.back() == '\n') body.pop_back();
    if (!body.empty() && body.back() == '>') body.pop_back();
    std::string piece;
    bool quoted = false;
    for (size_t i = 0; i <= body.size(); ++i) {
        // The round at i == body.size() handles the last piece, which no comma follows.
        if (i == body.size() || (body[i] == ',' && !quoted)) {
            if (startsWith(piece, "ID=")) return piece.substr(3);
            piece.clear();
            continue;
        }
        // Commas inside quotes do not split, so a description containing ",ID=" cannot be taken
        // for the ID. A quote after a backslash does not open or close a quoted part.
        if (body[i] == '"' && !(i > 0 && body[i - 1] == '\\')) quoted = !quoted;
        piece += body[i];
    }
    return "";
}

// Models are read before the input because emplace() keeps the first line stored under an ID. A
// model's INFO or FILTER definition thus wins over the input's, and an earlier model's over a
// later one's.
void ApplyVarCal::writeHeader() {
    IOHandle* input = openInput(name, inputPath);
    std::unique_ptr<IOHandle> inputHolder(input);
    std::map<std::string, std::string> infoLines, filterLines;
    std::vector<std::string> commandLines;
    std::string line, first;
    char buf[4096];
    for (const VqsrModel* m : models) {
        IOHandle* recal = openInput(name, m->recalPath);
        std::unique_ptr<IOHandle> holder(recal);
        while (readLine(recal, name, m->recalPath, line, first)) {
            // Only the header of the recalibration file is needed here; its records are read
            // through the model's cache.
            if (startsWith(line, "#CHROM")) break;
            if (startsWith(line, "##INFO"))
                infoLines.emplace(headerLineId(line), line);
            else if (startsWith(line, "##TessarinCommandLine"))
                commandLines.push_back(line);
        }
        finishInput(holder.release(), name);
        // Declares the names filterFor() can return, so the choice between cutoff and tranches
        // follows the same sensitivity field.
        if (m->sensitivity < 0) {
            snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslodCutoff);
            filterLines.emplace("LOW_VQSLOD", buf);
        } else {
            const std::vector<Tranche*>& t = m->tranches;
            // The last tranche is left out because filterFor() reports it as PASS. With tranches
            // A, B and C, the lines declare A from A's minimum up to B's, B from B's up to C's,
            // and below them "A+" for scores under A's minimum.
            for (size_t i = 0; i + 1 < t.size(); ++i) {
                snprintf(buf, sizeof buf,
                         "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= "
                         "x < %f\">\n",
                         t[i]->name.c_str(), modelName(t[i]->model).c_str(), t[i]->minVQSLod, t[i + 1]->minVQSLod);
                filterLines.emplace(t[i]->name, buf);
            }
            if (!t.empty()) {
                snprintf(buf, sizeof buf,
                         "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < "
                         "%f\">\n",
                         t[0]->name.c_str(), modelName(t[0]->model).c_str(), t[0]->minVQSLod);
                filterLines.emplace(t[0]->name + "+", buf);
            }
        }
        filterLines.emplace("PASS", "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    IOHandle* out = writer->getOutput();
    bool seenCommandLine = false, commandLinesWritten = false;
    // Puts the command lines of the recalibration files before the one of this run. The flag keeps
    // the block from being written twice.
    auto writeCommandLines = [&] {
        for (const std::string& l : commandLines) writeText(out, l);
        writeCommandLineHeader(writer, name, commandLine);
        commandLinesWritten = true;
    };
    bool chrom = false;
    while (readLine(input, name, inputPath, line, first)) {
        if (startsWith(line, "#CHROM")) {
            chrom = true;
            break;
        }
        // The first line that follows the input's own command lines triggers the block, so it
        // lands right after them. Only the first piece of a long line is searched for the mark.
        if (first.find("CommandLine.") != std::string::npos)
            seenCommandLine = true;
        else if (seenCommandLine && !commandLinesWritten)
            writeCommandLines();
        // INFO and FILTER lines are held back for the sorted maps, while other lines go straight
        // to the output in their original order.
        if (startsWith(line, "##INFO"))
            infoLines.emplace(headerLineId(line), line);
        else if (startsWith(line, "##FILTER"))
            filterLines.emplace(headerLineId(line), line);
        else
            writeText(out, line);
    }
    for (const auto& kv : filterLines) writeText(out, kv.second);
    for (const auto& kv : infoLines) writeText(out, kv.second);
    // Reached with the block unwritten when the input has no command lines, or when they are the
    // last lines before #CHROM and no later line triggered it.
    if (!commandLinesWritten) writeCommandLines();
    // After the break, line still holds the #CHROM line, which has to close the header.
    if (chrom) writeText(out, line);
    finishInput(inputHolder.release(), name);
    // writeText() ignores the result of write(), so failures of the whole header are picked up
    // here.
    if (out->error())
        throw RuntimeError(formatError("%s: Failed to write to file %s, %s\n", name.c_str(), outputPath.c_str(),
                                       out->strerror()));
    writer->addIndexEntry(0, 0);
}
