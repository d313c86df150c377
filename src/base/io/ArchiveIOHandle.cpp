/*
 * Scans an `ar` archive header by header into a member table, serves one member's byte range as a
 * stream, and writes new archives. openMember() runs list() over a fresh handle and passes that
 * same handle to the reader it creates, which seeks to the member on its first read. From then on
 * pos_ counts from the member's start and positioned_ says whether the inner handle stands at that
 * place. The writer touches its output only in close(): add() just copies names and data into
 * memory, since the long-name table has to precede the members that refer to it.
 */
#include "base/io/ArchiveIOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const char kMagic[] = "!<arch>\n";
constexpr size_t kMagicSize = 8;
constexpr size_t kHeaderSize = 60;
constexpr int64_t kMaxMemberSize = 9999999999LL;   // what the 10-digit size field holds

// Reads exactly n bytes: 1 when read, 0 at a clean end (nothing read), -1 on a read error or a partial read.
int readExactly(IOHandle* h, char* buf, int64_t n) {
    int64_t got = 0;
    while (got < n) {
        // One read may deliver fewer bytes than asked, so the loop goes on until n are there or
        // the data ends.
        int64_t r = h->read(buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) {
            if (got == 0) return 0;
            errno = EINVAL;   // a header or table cut short: the archive is damaged
            return -1;
        }
        got += r;
    }
    return 1;
}

// Parses a space-padded decimal header field; -1 when it holds anything else.
int64_t parseField(const char* field, size_t width, int base) {
    int64_t v = 0;
    size_t i = 0;
    for (; i < width && field[i] != ' '; ++i) {
        if (field[i] < '0' || field[i] >= '0' + base) return -1;
        // Tested before the multiplication, so v never gets past about 10^11 and cannot overflow
        // int64_t.
        if (v > kMaxMemberSize) return -1;
        v = v * base + (field[i] - '0');
    }
    if (i == 0) return width == 10 ? -1 : 0;   // only the size must be present
    for (; i < width; ++i)
        if (field[i] != ' ') return -1;
    return v;
}

bool fail(int e) {
    errno = e;
    return false;
}

}  // namespace

// Success is reported only when the data ends exactly where a header would start. On failure the
// vector may already hold the members parsed before the damage.
bool ArchiveIOHandle::list(IOHandle* archive, std::vector<ArchiveMember>* members) {
    if (!archive || !members) return fail(EINVAL);
    members->clear();
    if (archive->seek(0, 0) != 0) return fail(archive->error() ? archive->error() : EINVAL);
    char magic[kMagicSize];
    int r = readExactly(archive, magic, kMagicSize);
    if (r < 0) return fail(errno ? errno : EIO);
    if (r == 0 || memcmp(magic, kMagic, kMagicSize) != 0) return fail(EINVAL);
    int64_t total = archive->size();
    int64_t at = kMagicSize;
    std::string longNames;
    for (;;) {
        char hdr[kHeaderSize];
        // Cleared so that a failed read which leaves errno alone is reported as EIO, not as some
        // older error.
        errno = 0;
        r = readExactly(archive, hdr, kHeaderSize);
        if (r == 0) return true;
        if (r < 0) return fail(errno ? errno : EIO);
        if (hdr[58] != '`' || hdr[59] != '\n') return fail(EINVAL);
        int64_t size = parseField(hdr + 48, 10, 10);
        int64_t mtime = parseField(hdr + 16, 12, 10);
        if (size < 0 || mtime < 0) return fail(EINVAL);
        int64_t data = at + (int64_t)kHeaderSize;
        // A negative total means the size is not known, and the bound is then not checked.
        if (total >= 0 && data + size > total) return fail(EINVAL);
        std::string field(hdr, 16);
        ArchiveMember m;
        m.offset = data;
        m.size = size;
        m.mtime = mtime;
        bool keep = true;
        // "//" has to be tested before the general '/' case below, which would skip it as a symbol
        // table.
        if (field.compare(0, 2, "//") == 0) {
            longNames.resize((size_t)size);
            if (size > 0 && readExactly(archive, longNames.data(), size) != 1) return fail(errno ? errno : EIO);
            keep = false;
        } else if (field[0] == '/' && field[1] >= '0' && field[1] <= '9') {
            int64_t off = parseField(hdr + 1, 15, 10);
            // Without a preceding "//" member longNames is empty, so any long-name reference fails
            // here.
            if (off < 0 || off >= (int64_t)longNames.size()) return fail(EINVAL);
            size_t end = longNames.find('\n', (size_t)off);
            if (end == std::string::npos) end = longNames.size();
            m.name = longNames.substr((size_t)off, end - (size_t)off);
            if (!m.name.empty() && m.name.back() == '/') m.name.pop_back();
        } else if (field[0] == '/') {
            keep = false;   // symbol table ("/" or "/SYM64/")
        } else {
            // GNU style ends a name with '/', so "foo.o/" gives "foo.o". Without a slash the
            // padding blanks are cut instead; an all-blank field gives an empty name, since npos +
            // 1 is 0.
            size_t slash = field.find('/');
            if (slash != std::string::npos) {
                m.name = field.substr(0, slash);
            } else {
                size_t last = field.find_last_not_of(' ');
                m.name = field.substr(0, last + 1);
            }
        }
        if (keep) members->push_back(std::move(m));
        // Headers start at even offsets, so odd-sized data is followed by one padding byte: a
        // first member of 5 bytes has its data at 68 and the next header at 68 + 5 + 1 = 74. The
        // seek is absolute, so it does not matter whether the data was read (the name table) or
        // skipped.
        at = data + size + (size & 1);
        if (archive->seek(at, 0) != at) return fail(archive->error() ? archive->error() : EINVAL);
    }
}

bool ArchiveIOHandle::list(const char* path, std::vector<ArchiveMember>* members) {
    std::unique_ptr<IOHandle> h(IOHandle::create(path, "r"));
    if (!h) return false;
    return list(h.get(), members);
}

ArchiveIOHandle* ArchiveIOHandle::openMember(const char* archivePath, const char* member) {
    if (!archivePath || !member) {
        errno = EINVAL;
        return nullptr;
    }
    std::unique_ptr<IOHandle> h(IOHandle::create(archivePath, "r"));
    if (!h) return nullptr;
    std::vector<ArchiveMember> members;
    if (!list(h.get(), &members)) return nullptr;
    for (const ArchiveMember& m : members) {
        if (m.name == member) return new ArchiveIOHandle(h.release(), m);
    }
    errno = ENOENT;
    return nullptr;
}

ArchiveIOHandle::ArchiveIOHandle(IOHandle* inner, const ArchiveMember& member) : inner_(inner), member_(member) {}

ArchiveIOHandle::~ArchiveIOHandle() {
    close();
    delete inner_;
}

// After a failure the inner position is unknown, so the next read must seek again before it takes
// bytes. innerError_ makes strerror() give the inner handle's text.
int ArchiveIOHandle::innerFailed() {
    innerError_ = true;
    positioned_ = false;
    return setError(inner_ && inner_->error() ? inner_->error() : EIO);
}

const char* ArchiveIOHandle::strerror() const {
    return innerError_ && inner_ ? inner_->strerror() : IOHandle::strerror();
}

IOHandle* ArchiveIOHandle::dup() {
    if (closed_ || !inner_) {
        setError(EBADF);
        errno = EBADF;
        return nullptr;
    }
    IOHandle* d = inner_->dup();
    if (!d) return nullptr;
    ArchiveIOHandle* h = new ArchiveIOHandle(d, member_);
    // positioned_ stays false in the copy, so its first read seeks to this position by itself.
    h->pos_ = pos_;
    return h;
}

// The count is cut to what is left of the member, so a result shorter than asked means the
// member's end, and 0 means nothing is left.
int64_t ArchiveIOHandle::read(void* buffer, int64_t n) {
    if (closed_ || !inner_) return setError(EBADF);
    if (n < 0 || (!buffer && n > 0)) return setError(EINVAL);
    int64_t left = member_.size - pos_;
    if (n > left) n = left;
    if (n == 0) return 0;
    if (!positioned_) {
        if (inner_->seek(member_.offset + pos_, 0) != member_.offset + pos_) return innerFailed();
        positioned_ = true;
    }
    int64_t done = 0;
    while (done < n) {
        int64_t r = inner_->read(static_cast<char*>(buffer) + done, n - done);
        if (r < 0) return innerFailed();
        if (r == 0) {
            // The archive ends inside the member: a damaged file, not the member's end.
            positioned_ = false;
            // The inner handle reported no error of its own, so strerror() must describe the EIO
            // set here.
            innerError_ = false;
            return setError(EIO);
        }
        done += r;
        // Advanced with each chunk, so pos_ still counts the bytes taken if a later chunk fails.
        pos_ += r;
    }
    return done;
}

int64_t ArchiveIOHandle::read_until(char* buffer, int64_t max, int delimiter) {
    if (closed_ || !inner_) return setError(EBADF);
    if (!buffer || max <= 0) return setError(EINVAL);
    int64_t left = member_.size - pos_;
    // Keeps the search for the delimiter from running into the padding or the next header.
    if (max > left) max = left;
    if (max == 0) return 0;
    if (!positioned_) {
        if (inner_->seek(member_.offset + pos_, 0) != member_.offset + pos_) return innerFailed();
        positioned_ = true;
    }
    int64_t r = inner_->read_until(buffer, max, delimiter);
    if (r < 0) return innerFailed();
    if (r == 0) {
        positioned_ = false;
        innerError_ = false;
        return setError(EIO);
    }
    pos_ += r;
    return r;
}

int64_t ArchiveIOHandle::write(const void*, int64_t) { return setError(EBADF); }

// offset may equal the member's size; the next read then returns 0. pos_ changes only once the
// inner seek has succeeded.
int64_t ArchiveIOHandle::seek(int64_t offset, int whence) {
    if (closed_ || !inner_) return setError(EBADF);
    innerError_ = false;
    if (whence == 1 && offset == 0) return pos_;
    // Only absolute positions within the member are accepted.
    if (whence != 0 || offset < 0 || offset > member_.size) return setError(EINVAL);
    if (inner_->seek(member_.offset + offset, 0) != member_.offset + offset) return innerFailed();
    positioned_ = true;
    pos_ = offset;
    return pos_;
}

int ArchiveIOHandle::close() {
    if (closed_) return 0;
    closed_ = true;
    return inner_ ? inner_->close() : 0;
}

ArchiveWriter::ArchiveWriter(IOHandle* out) : out_(out) {}

// Writes the archive if close() was not called before; the result is then lost to the caller.
ArchiveWriter::~ArchiveWriter() {
    close();
    delete out_;
}

ArchiveWriter* ArchiveWriter::create(const char* path) {
    IOHandle* h = IOHandle::create(path, "w");
    return h ? new ArchiveWriter(h) : nullptr;
}

int ArchiveWriter::add(const std::string& name, const void* data, size_t length) {
    // A '/' or line end in a name would be taken for its terminator when the archive is read back.
    if (closed_ || name.empty() || name.find_first_of("/\n\r") != std::string::npos ||
        (int64_t)length > kMaxMemberSize || (!data && length > 0)) {
        err_ = EINVAL;
        errno = EINVAL;
        return -1;
    }
    members_.emplace_back(name, std::string(static_cast<const char*>(data), length));
    return 0;
}

int ArchiveWriter::close() {
    if (closed_) return closeResult_;
    // Set first, so a later call, including the destructor's, returns the stored result and writes
    // nothing twice.
    closed_ = true;
    if (!out_) return closeResult_ = -1;
    // Names longer than the 15 characters the header holds (before its '/') go into the GNU long-name table.
    std::string table;
    std::vector<std::string> fields;
    for (const auto& m : members_) {
        if (m.first.size() <= 15) {
            fields.push_back(m.first + "/");
        } else {
            // The reference is the name's byte offset in the table: a first long name of 20
            // characters gets "/0" and takes 22 bytes with its "/\n", so the next one gets "/22".
            fields.push_back("/" + std::to_string(table.size()));
            table += m.first + "/\n";
        }
    }
    bool ok = out_->write(kMagic, kMagicSize) == (int64_t)kMagicSize;
    auto put = [&](const std::string& field, const std::string& data) {
        // The fields add up to 60 bytes (16 + 12 + 6 + 6 + 8 + 10 + 2); the extra byte holds
        // snprintf's terminator and is not written.
        char hdr[kHeaderSize + 1];
        // The long-name table has no owner, mode or time: those fields stay blank, as GNU ar writes them.
        bool table = field == "//";
        snprintf(hdr, sizeof hdr, "%-16s%-12s%-6s%-6s%-8s%-10lld`\n", field.c_str(), table ? "" : "0",
                 table ? "" : "0", table ? "" : "0", table ? "" : "100644", (long long)data.size());
        // Once ok is false the && chain skips every further write.
        ok = ok && out_->write(hdr, kHeaderSize) == (int64_t)kHeaderSize;
        ok = ok && out_->write(data.data(), (int64_t)data.size()) == (int64_t)data.size();
        if (data.size() & 1) ok = ok && out_->write("\n", 1) == 1;
    };
    if (!table.empty()) put("//", table);
    for (size_t i = 0; i < members_.size(); ++i) put(fields[i], members_[i].second);
    members_.clear();
    if (!ok) err_ = out_->error() ? out_->error() : EIO;
    // The output is closed even after a failed write, but a close error replaces err_ only when
    // the writes went through, so the first failure is the one reported.
    if (out_->close() < 0) {
        if (ok) err_ = out_->error() ? out_->error() : EIO;
        ok = false;
    }
    closeResult_ = ok ? 0 : -1;
    return closeResult_;
}
