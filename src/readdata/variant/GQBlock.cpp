/*
 * Saves a block of per-position values as one tab-separated text line and restores it from such a
 * line. The writer and the reader must keep the same field order: tag, length, two bands, contig,
 * 1-based start, reference bases, DPs, GQs and minPL. Repeated bases and values are stored as
 * runs, which the reader expands and checks against the length. Input that does not begin with the
 * tag is left in place and yields an empty block, which counts as success.
 */
#include "readdata/variant/GQBlock.h"

#include <cstring>
#include <string>

#include "base/io/IOHandle.h"

namespace {

// Writes each run as value, 'x' and count, or the bare value when it stands alone: 30, 30, 30, 25
// becomes "30x3+25" and a tab. An empty list is just the tab.
void appendRuns(std::string& line, const std::vector<int>& values) {
    char buf[48];
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i + 1;
        while (j < values.size() && values[j] == values[i]) ++j;
        const char sep = j < values.size() ? '+' : '\t';
        if (j - i > 1)
            snprintf(buf, sizeof buf, "%dx%d%c", values[i], (int)(j - i), sep);
        else
            snprintf(buf, sizeof buf, "%d%c", values[i], sep);
        line += buf;
        i = j;
    }
    if (values.empty()) line += '\t';
}

// Byte reader with one character of lookahead (0: none pending, -1: end of data or read error).
class LineReader {
public:
    explicit LineReader(IOHandle* in) : in_(in) {}

    int peek() {
        if (la_ == 0) {
            unsigned char c;
            la_ = in_->read(&c, 1) == 1 ? (c ? c : 256) : -1;  // a NUL byte must not look like "none"
        }
        return la_;
    }
    void take() {
        // The end state is sticky, so later peeks do not read again.
        if (la_ != -1) la_ = 0;
    }
    // Optional sign, then digits; the first other character stays as the lookahead. No digit gives 0.
    int number() {
        int c = peek();
        bool neg = false;
        if (c == '-' || c == '+') {
            neg = c == '-';
            take();
        }
        // Unsigned arithmetic wraps where a signed int would overflow, which lets number() carry
        // the full 32-bit range.
        uint32_t v = 0;
        while ((c = peek()) >= '0' && c <= '9') {
            v = v * 10u + (uint32_t)(c - '0');
            take();
        }
        return neg ? (int)(0u - v) : (int)v;
    }
    // The lookahead must be the given character; it is consumed.
    bool expect(int ch) {
        if (peek() != ch) return false;
        take();
        return true;
    }

private:
    IOHandle* in_;
    int la_ = 0;
};

bool readRuns(LineReader& r, std::vector<int>& out, size_t length) {
    out.clear();
    if (r.peek() == '\t') {
        r.take();
        return length == 0;
    }
    for (;;) {
        int c = r.peek();
        if (c == -1 || c == '\t' || c == '\n') return false;  // a run needs a value
        int v = r.number();
        int64_t n = 1;
        if (r.peek() == 'x') {
            r.take();
            n = r.number();
            if (n < 1) return false;
        }
        // Checked before the insert, so a huge count in the text cannot make the list grow past
        // the block length.
        if ((int64_t)out.size() + n > (int64_t)length) return false;
        out.insert(out.end(), (size_t)n, v);
        c = r.peek();
        r.take();
        if (c == '\t') return out.size() == length;
        if (c != '+') return false;
    }
}

}  // namespace

void GQBlock::reset(uint32_t x) {
    start = end = x;
    bandLow = bandHigh = -1;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    refBases.clear();
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
    std::string line;
    char head[96];
    // The unsigned difference is cast to signed: start 100 and end 99 give -1, and read() adds it
    // back to reach 99. read() also demands exactly this many DPs and GQs, or none when it is
    // negative.
    snprintf(head, sizeof head, "#FGQB\t%d\t%d\t%d\t", (int)(end - start), bandLow, bandHigh);
    line += head;
    line += contig ? contig : "";
    snprintf(head, sizeof head, "\t%u\t", start + 1);
    line += head;
    size_t i = 0;
    while (i < refBases.size()) {
        size_t j = i + 1;
        while (j < refBases.size() && refBases[j] == refBases[i]) ++j;
        line += refBases[i];
        // The number counts the repeats after the first base, unlike the counts in appendRuns:
        // AAAC becomes "A2C".
        if (j - i > 1) line += std::to_string(j - i - 1);
        i = j;
    }
    line += '\t';
    appendRuns(line, DPs);
    appendRuns(line, GQs);
    for (size_t k = 0; k < minPL.size(); ++k) {
        if (k) line += ',';
        line += std::to_string(minPL[k]);
    }
    line += '\n';
    out->write(line.data(), (int64_t)line.size());
    return out->error() == 0;
}

bool GQBlock::read(IOHandle* in, char* contig, int size) {
    std::string name;
    if (!read(in, name)) return false;
    // The name needs room for its terminating NUL. By now the line has been consumed and the block
    // filled, even if this fails.
    if (size <= 0 || name.size() > (size_t)size - 1) return false;
    memcpy(contig, name.c_str(), name.size() + 1);
    return true;
}

bool GQBlock::read(IOHandle* in, std::string& contig) {
    const int64_t mark = in->tell();
    char tag[8];
    contig.clear();
    int64_t n = in->read_until(tag, 6, '\t');
    if (n != 6 || memcmp(tag, "#FGQB\t", 6) != 0) {
        // Going back to the mark lets the caller read the same bytes as something else; the empty
        // contig tells this case from a named block.
        in->seek(mark, 0);
        reset(0);
        return true;
    }
    // One reader must serve the whole line, since a second one would miss the byte held as
    // lookahead. On failure from here on, the block may be partly overwritten.
    LineReader r(in);
    const int length = r.number();
    if (!r.expect('\t')) return false;
    bandLow = r.number();
    if (!r.expect('\t')) return false;
    bandHigh = r.number();
    if (!r.expect('\t')) return false;
    for (;;) {
        int c = r.peek();
        if (c == -1) return false;
        r.take();
        if (c == '\t') break;
        contig += (char)c;
    }
    const int begin1 = r.number();
    if (!r.expect('\t')) return false;
    // A start above INT_MAX survives the detour through int: 3000000000 is returned as -1294967296
    // and cast back unchanged.
    start = (uint32_t)begin1 - 1u;
    end = start + (uint32_t)length;
    const size_t len = length > 0 ? (size_t)length : 0;
    // A block that ends before it starts is the state just after a written site: it holds only the reference
    // base after the site.
    const size_t baseCount = length < 0 ? 1 : len;
    refBases.clear();
    for (;;) {
        int c = r.peek();
        if (c == -1 || c == '\n') return false;
        r.take();
        if (c == '\t') break;
        int64_t count = 1;
        if (r.peek() >= '0' && r.peek() <= '9') count = (int64_t)(uint32_t)r.number() + 1;
        if ((int64_t)refBases.size() + count > (int64_t)baseCount) return false;
        refBases.insert(refBases.end(), (size_t)count, (char)c);
    }
    if (length >= 0 && refBases.size() != len) return false;
    if (!readRuns(r, DPs, len) || !readRuns(r, GQs, len)) return false;
    minPL.clear();
    // An empty minPL list. The peek has already taken the newline from the input, so the next read
    // begins on the following line.
    if (r.peek() == '\n') return true;
    for (;;) {
        int c = r.peek();
        if (c == -1 || c == '\n' || c == ',') return false;
        minPL.push_back(r.number());
        c = r.peek();
        r.take();
        if (c == '\n') return true;
        if (c != ',') return false;
    }
}
