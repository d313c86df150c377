#include "readdata/genome/FAHandle.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/Exception.h"
#include "base/io/IOHandle.h"

struct FAHandle::Index {
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, size_t> byName;  // views of the canonical names
    std::string streamPath;                                // what the byte streams open
    std::string assembly;

    // False when the name is already present (the first entry of a name wins, as in samtools).
    bool add(const Entry& e) {
        if (!byName.emplace(std::string_view(e.name), entries.size()).second) return false;
        entries.push_back(e);
        return true;
    }
};

namespace {

// Copies n bases with lower-case letters made upper-case (every other byte as it is), eight at a time: a byte
// loop stores through a char pointer, which the compiler must assume may alias the source, and runs at a few
// nanoseconds a base, the largest cost of reading a long span.
void upperCaseBasesInto(char* to, const char* from, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t x;
        memcpy(&x, from + i, 8);
        const uint64_t low7 = x & ~kHigh;
        // Per byte, the high bit of: low7 >= 'a', low7 > 'z', and the byte itself below 0x80.
        const uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;
        const uint64_t aboveZ = low7 + (0x7F - 'z') * kOnes;
        const uint64_t lower = atLeastA & ~aboveZ & ~x & kHigh;
        x ^= lower >> 2;  // 0x80 >> 2 is the case bit
        memcpy(to + i, &x, 8);
    }
    for (; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(from[i]);
        to[i] = char(unsigned(c - 'a') < 26u ? c & 0xDF : c);
    }
}

std::string entryText(const FAHandle::Entry& e) {
    char numbers[96];
    snprintf(numbers, sizeof numbers, "\t%u\t%llu\t%u\t%u\n", e.length, (unsigned long long)e.offset, e.lineBases,
             e.lineBytes);
    return std::string(e.name) + numbers;
}

bool isRemote(const std::string& path) {
    return path.find("://") != std::string::npos && path.compare(0, 7, "mmap://") != 0;
}

std::string localPath(const std::string& path) {
    return path.compare(0, 7, "mmap://") == 0 ? path.substr(7) : path;
}

// Modification time through a query-mode stream; -1 when unknown.
int64_t modificationTime(const std::string& path) {
    IOHandle* h = IOHandle::create(path.c_str(), "q");
    if (!h) return -1;
    int64_t t = h->mtime();
    delete h;
    return t;
}

// Reads a whole stream; false on a read error.
bool readAll(IOHandle* h, std::string& out) {
    char buf[1 << 16];
    for (;;) {
        int64_t n = h->read(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, size_t(n));
    }
}

bool parseUnsigned(const char* p, const char* end, uint64_t limit, uint64_t& out) {
    if (p == end) return false;
    uint64_t v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + uint64_t(*p - '0');
        if (v > limit) return false;
    }
    out = v;
    return true;
}

// Reads .fai text: name, length, offset, bases per line, bytes per line (further columns ignored).
void parseIndex(const std::string& text, const std::string& faiPath, FAHandle::Index& index) {
    size_t pos = 0;
    int lineNo = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        ++lineNo;
        std::string_view line(text.data() + pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        std::string_view f[5];
        size_t nf = 0, p = 0;
        while (nf < 5) {
            size_t tab = line.find('\t', p);
            f[nf++] = line.substr(p, tab == std::string_view::npos ? std::string_view::npos : tab - p);
            if (tab == std::string_view::npos) break;
            p = tab + 1;
        }
        uint64_t length, offset, bases, bytes;
        bool ok = nf == 5 && parseUnsigned(f[1].begin(), f[1].end(), 0xffffffffull, length) &&
                  parseUnsigned(f[2].begin(), f[2].end(), UINT64_MAX / 10, offset) &&
                  parseUnsigned(f[3].begin(), f[3].end(), 0xffffffffull, bases) &&
                  parseUnsigned(f[4].begin(), f[4].end(), 0xffffffffull, bytes) &&
                  (length == 0 || (bases > 0 && bytes >= bases));
        if (!ok) throw InvalidArgument(formatError("Invalid FASTA index file %s at line %d\n", faiPath.c_str(), lineNo));
        index.add({declareContigName(f[0]), uint32_t(length), offset, uint32_t(bases), uint32_t(bytes)});
    }
}

// Printable characters other than the blank count as bases (isgraph in the C locale).
struct BaseTable {
    uint8_t v[256];
    constexpr BaseTable() : v() {
        for (int c = 33; c < 127; ++c) v[c] = 1;
    }
    constexpr uint8_t operator[](unsigned char c) const { return v[c]; }
};
constexpr BaseTable kIsBase;

// Builds the index of a FASTA file by samtools' rules: a sequence line is any non-empty line after a header;
// its bases are its printable non-blank characters; every line but the last of a sequence has the length of
// the first (counted without the line feed), the last may be shorter; a blank line ends the sequence; a
// header without sequence lines is left out, except at the end of the file, where it is an error.
class IndexBuilder {
public:
    IndexBuilder(const std::string& path, FAHandle::Index& index) : path_(path), index_(index) {}

    void build(IOHandle* in) {
        std::vector<char> buf(1 << 20);
        uint64_t fileOffset = 0;
        for (;;) {
            int64_t n = in->read(buf.data(), int64_t(buf.size()));
            if (n < 0)
                throw InvalidArgument(formatError("Failed to read FASTA file %s: %s\n", path_.c_str(), in->strerror()));
            if (n == 0) break;
            const char* p = buf.data();
            const char* end = p + n;
            while (p < end) {
                const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)));
                const char* stop = nl ? nl : end;
                addBytes(p, stop);
                fileOffset += uint64_t(stop - p);
                p = stop;
                if (nl) {
                    ++p;
                    ++fileOffset;
                    endLine(fileOffset, true);
                }
            }
        }
        if (lineLen_ > 0 || lineStarted_) endLine(fileOffset, false);
        finishEntry(true);
        if (index_.entries.empty())
            throw InvalidArgument(formatError("Invalid FASTA file %s: no sequence found\n", path_.c_str()));
    }

private:
    void addBytes(const char* p, const char* stop) {
        if (p == stop) return;
        if (!lineStarted_) {
            lineStarted_ = true;
            first_ = *p;
            inName_ = first_ == '>';
            if (inName_) ++p;
        }
        if (inName_) {
            const char* q = p;
            while (q < stop && !isspace(static_cast<unsigned char>(*q))) ++q;
            name_.append(p, q);
            if (q < stop) inName_ = false;
        }
        if (first_ != '>') {
            for (const char* q = p; q < stop; ++q) bases_ += kIsBase[static_cast<unsigned char>(*q)];
        }
        lineLen_ += uint64_t(stop - p);
    }

    void endLine(uint64_t offsetAfter, bool hasNewline) {
        ++lineNo_;
        if (lineStarted_ && first_ == '>') {
            finishEntry(false);
            inEntry_ = true;
            entryName_ = name_;
            offset_ = offsetAfter;
            length_ = 0;
            haveLine_ = false;
            ended_ = false;
            if (!hasNewline) finishEntry(true);
        } else if (!lineStarted_) {
            if (inEntry_) ended_ = true;
        } else {
            if (!inEntry_ || ended_) {
                throw InvalidArgument(formatError("Invalid FASTA file %s: unexpected \"%c\" at line %llu\n",
                                                  path_.c_str(), first_, (unsigned long long)lineNo_));
            }
            if (!haveLine_) {
                haveLine_ = true;
                firstLen_ = lineLen_;
                firstBases_ = bases_;
            } else if (lineLen_ > firstLen_) {
                throw InvalidArgument(formatError("Invalid FASTA file %s: different line length in sequence '%s'\n",
                                                  path_.c_str(), entryName_.c_str()));
            } else if (lineLen_ < firstLen_) {
                ended_ = true;
            }
            length_ += bases_;
        }
        lineStarted_ = false;
        inName_ = false;
        name_.clear();
        lineLen_ = 0;
        bases_ = 0;
    }

    void finishEntry(bool atEnd) {
        if (!inEntry_) return;
        inEntry_ = false;
        if (!haveLine_) {
            if (atEnd)
                throw InvalidArgument(formatError("Invalid FASTA file %s: the last entry '%s' has no sequence\n",
                                                  path_.c_str(), entryName_.c_str()));
            return;
        }
        if (length_ > 0xffffffffull || firstLen_ + 1 > 0xffffffffull)
            throw InvalidArgument(formatError("Invalid FASTA file %s: sequence '%s' is too long\n", path_.c_str(),
                                              entryName_.c_str()));
        FAHandle::Entry e{declareContigName(entryName_), uint32_t(length_), offset_, uint32_t(firstBases_),
                          uint32_t(firstLen_ + 1)};
        if (!index_.add(e))
            fprintf(stderr, "Warning: ignoring duplicate sequence \"%s\" at byte offset %llu of FASTA file %s\n",
                    entryName_.c_str(), (unsigned long long)offset_, path_.c_str());
    }

    const std::string& path_;
    FAHandle::Index& index_;
    // the line being read
    bool lineStarted_ = false, inName_ = false;
    char first_ = 0;
    std::string name_;
    uint64_t lineLen_ = 0, bases_ = 0, lineNo_ = 0;
    // the sequence being read
    bool inEntry_ = false, haveLine_ = false, ended_ = false;
    std::string entryName_;
    uint64_t offset_ = 0, length_ = 0, firstLen_ = 0, firstBases_ = 0;
};

// Writes the index beside the FASTA through a temporary file renamed into place, so that a concurrent reader
// never sees half an index. False with errno set on failure.
bool writeIndexFile(const std::string& faiPath, const std::string& text) {
    std::string tmp = faiPath + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    // mkstemp creates the file private; an index is as readable as any file the user creates.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    ::close(fd);
    IOHandle* out = IOHandle::create(tmp.c_str(), "wp");  // renamed into place below, so never staged
    bool ok = out && out->write(text.data(), int64_t(text.size())) == int64_t(text.size());
    int err = ok ? 0 : (out && out->error() ? out->error() : errno);
    if (out) {
        if (out->close() != 0 && ok) {
            ok = false;
            err = out->error() ? out->error() : EIO;
        }
        delete out;
    }
    if (ok && rename(tmp.c_str(), faiPath.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

// The AS field of the first @SQ line of a sequence dictionary beside the FASTA, if any.
std::string findAssembly(const std::string& path) {
    std::vector<std::string> candidates;
    std::string base = localPath(path);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".gz") == 0) base.resize(base.size() - 3);
    size_t dot = base.find_last_of('.');
    size_t slash = base.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        candidates.push_back(base.substr(0, dot) + ".dict");
    candidates.push_back(base + ".dict");
    for (const std::string& dict : candidates) {
        if (isRemote(dict) || access(dict.c_str(), R_OK) != 0) continue;
        IOHandle* h = IOHandle::create(dict.c_str(), "r");
        if (!h) continue;
        char* line = nullptr;
        size_t cap = 0;
        std::string found;
        while (h->getline(&line, &cap) > 0) {
            if (strncmp(line, "@SQ", 3) != 0) continue;
            for (char* f = strtok(line, "\t\r\n"); f; f = strtok(nullptr, "\t\r\n"))
                if (strncmp(f, "AS:", 3) == 0) found = f + 3;
            break;
        }
        free(line);
        delete h;
        return found;
    }
    return std::string();
}

IOHandle* openStream(const std::string& streamPath, const std::string& path) {
    IOHandle* h = IOHandle::create(streamPath.c_str(), "r");
    if (!h && streamPath != path) h = IOHandle::create(path.c_str(), "r");
    if (!h)
        throw InvalidArgument(formatError("Failed to open FASTA file %s: %s\n", path.c_str(), strerror(errno)));
    return h;
}

// Local files are memory-mapped: many small fetches then cost a copy each, and the mapping is shared by the
// copies of a handle.
std::string streamPathFor(const std::string& path) {
    if (isRemote(path) || path.compare(0, 7, "mmap://") == 0) return path;
    return "mmap://" + path;
}

// A compressed FASTA cannot be read at the offsets of its index: refuse it rather than return its bytes.
void refuseCompressed(IOHandle* io, const std::string& path) {
    unsigned char magic[2] = {0, 0};
    int64_t n = io->read(magic, 2);
    if (n == 2 && magic[0] == 0x1f && magic[1] == 0x8b)
        throw InvalidArgument(formatError("Compressed FASTA file %s is not supported\n", path.c_str()));
    if (io->seek(0, 0) != 0)
        throw InvalidArgument(formatError("Failed to read FASTA file %s: %s\n", path.c_str(), io->strerror()));
}

}  // namespace

FAHandle* FAHandle::open(const std::string& path) { return new FAHandle(path); }

bool FAHandle::declareIndexContigNames(const std::string& path) {
    const std::string faiPath = path + ".fai";
    std::unique_ptr<IOHandle> fai(IOHandle::create(faiPath.c_str(), "r"));
    std::string text;
    if (!fai || !readAll(fai.get(), text)) return false;
    Index index;
    try {
        parseIndex(text, faiPath, index);
    } catch (const InvalidArgument&) {
        return false;
    }
    return true;
}

FAHandle::FAHandle(const std::string& path) : path_(path) {
    auto index = std::make_shared<Index>();
    index->streamPath = streamPathFor(path);
    io_ = openStream(index->streamPath, path);
    try {
        refuseCompressed(io_, path);
        std::string faiPath = path + ".fai";
        IOHandle* fai = IOHandle::create(faiPath.c_str(), "r");
        if (fai) {
            std::string text;
            bool ok = readAll(fai, text);
            delete fai;
            if (!ok)
                throw InvalidArgument(formatError("Failed to find FASTA index file for %s\n", path.c_str()));
            parseIndex(text, faiPath, *index);
            int64_t faTime = io_->mtime(), faiTime = modificationTime(faiPath);
            if (faTime >= 0 && faiTime >= 0 && faiTime < faTime)
                fprintf(stderr, "Warning: outdated index file %s\n", faiPath.c_str());
        } else if (errno != ENOENT) {
            // An index that exists but cannot be read is not rebuilt over.
            throw InvalidArgument(formatError("Failed to find FASTA index file for %s\n", path.c_str()));
        } else {
            IndexBuilder(path, *index).build(io_);
            std::string text;
            for (const Entry& e : index->entries) text += entryText(e);
            if (isRemote(path)) {
                fprintf(stderr, "Warning: FASTA index file %s is missing; the index is kept in memory\n",
                        faiPath.c_str());
            } else if (!writeIndexFile(localPath(faiPath), text)) {
                fprintf(stderr, "Warning: cannot write FASTA index file %s: %s; the index is kept in memory\n",
                        faiPath.c_str(), strerror(errno));
            }
        }
        index->assembly = findAssembly(path);
    } catch (...) {
        delete io_;
        io_ = nullptr;
        throw;
    }
    index_ = std::move(index);
}

FAHandle::FAHandle(const FAHandle& other) : path_(other.path_), index_(other.index_) {
    if (other.io_) io_ = other.io_->dup();
    if (!io_) io_ = openStream(index_->streamPath, path_);
}

FAHandle::~FAHandle() { delete io_; }

void FAHandle::close() {
    if (io_) io_->close();
    delete io_;
    io_ = nullptr;
}

size_t FAHandle::size() const { return index_->entries.size(); }

const FAHandle::Entry& FAHandle::entry(size_t i) const { return index_->entries[i]; }

const std::string& FAHandle::assembly() const { return index_->assembly; }

const FAHandle::Entry* FAHandle::find(const char* contig) const {
    if (!contig) return nullptr;
    auto it = index_->byName.find(std::string_view(contig));
    return it == index_->byName.end() ? nullptr : &index_->entries[it->second];
}

std::string FAHandle::indexText() const {
    std::string text;
    for (const Entry& e : index_->entries) text += entryText(e);
    return text;
}

int FAHandle::getContigs(std::vector<Contig>& contigs, ContigMap& names) const {
    for (const Entry& e : index_->entries) {
        names[e.name] = int(contigs.size());
        contigs.push_back(Contig(e.name, 0, e.length));
    }
    return int(index_->entries.size());
}

int FAHandle::getContigs(std::vector<Contig>& contigs) const {
    for (const Entry& e : index_->entries) contigs.push_back(Contig(e.name, 0, e.length));
    return int(index_->entries.size());
}

int FAHandle::fetch(const char* contig, uint32_t start, uint32_t end, char* buffer) {
    const Entry* e = last_;
    if (!e || !contig || (e->name != contig && strcmp(e->name, contig) != 0)) {
        e = find(contig);
        if (!e) return -1;
        last_ = e;
    }
    if (end > e->length) end = e->length;
    if (start >= end) return 0;
    if (end - start > uint32_t(INT32_MAX)) {
        fprintf(stderr, "Failed to read FASTA file %s: %s\n", path_.c_str(), "region too long");
        return -1;
    }
    if (!io_) {
        fprintf(stderr, "Failed to read FASTA file %s: %s\n", path_.c_str(), strerror(EBADF));
        return -1;
    }
    auto byteOffset = [e](uint64_t pos) {
        return e->offset + pos / e->lineBases * e->lineBytes + pos % e->lineBases;
    };
    uint64_t first = byteOffset(start);
    uint64_t count = byteOffset(end - 1) + 1 - first;
    if (scratch_.size() < count) scratch_.resize(count);
    if (io_->seek(int64_t(first), 0) != int64_t(first)) {
        int64_t size = io_->size();
        if (size >= 0 && first >= uint64_t(size))
            throw RuntimeError(formatError("Truncated contig %s in FASTA file %s\n", contig, path_.c_str()));
        throw RuntimeError(formatError("Failed to seek to contig %s:%u in FASTA file %s: %s\n", contig, start,
                                       path_.c_str(), io_->strerror()));
    }
    char* raw = scratch_.data();
    for (uint64_t got = 0; got < count;) {
        int64_t n = io_->read(raw + got, int64_t(count - got));
        if (n < 0)
            throw RuntimeError(formatError("Failed to read FASTA file %s: %s\n", path_.c_str(), io_->strerror()));
        if (n == 0) throw RuntimeError(formatError("Truncated contig %s in FASTA file %s\n", contig, path_.c_str()));
        got += uint64_t(n);
    }
    // Drop the line ends in place, then check that none is left: an index that does not fit the file (edited
    // FASTA, foreign index) shows up here rather than as line feeds among the bases.
    uint32_t want = end - start;
    uint64_t skip = e->lineBytes - e->lineBases;
    uint64_t r = 0, w = 0;
    uint64_t take = std::min<uint64_t>(e->lineBases - start % e->lineBases, want);
    for (;;) {
        memmove(raw + w, raw + r, take);
        w += take;
        r += take;
        if (w == want) break;
        r += skip;
        take = std::min<uint64_t>(e->lineBases, want - w);
    }
    if (memchr(raw, '\n', want) || memchr(raw, '>', want))
        throw RuntimeError(
            formatError("Failed to read FASTA file %s: %s\n", path_.c_str(), "the index does not match the file"));
    upperCaseBasesInto(buffer, raw, want);
    return int(want);
}
