// Members of System V / GNU `ar` archives as byte streams, and a writer for new archives.
//
// The model-file container keeps its compressed members in an `ar` archive. ArchiveIOHandle reads one member
// over an inner handle on the archive (which it owns): read, read_until, seek from the member's start, tell.
// A seek relative to the current position other than a tell is refused (EINVAL, -1); writing is refused
// (EBADF). Member names come from the 16-byte header field or from the GNU long-name table ("//"); the
// symbol tables ("/", "/SYM64/") are skipped. Thin archives are not supported.
//
// ArchiveWriter collects members and writes the archive when closed (long names need their table before the
// first member). Member names must be non-empty and free of '/' and line ends. close() returns negative when
// anything could not be written. One thread at a time for both classes.
#pragma once

#include "base/io/IOHandle.h"

#include <string>
#include <vector>

struct ArchiveMember {
    std::string name;
    int64_t offset = 0;   // of the member's data within the archive
    int64_t size = 0;
    int64_t mtime = 0;
};

class ArchiveIOHandle : public IOHandle {
public:
    // Reads the member table of the archive from the start of the handle. False with errno set: EINVAL for a
    // file that is not an `ar` archive or whose headers are damaged, the read error otherwise.
    static bool list(IOHandle* archive, std::vector<ArchiveMember>* members);
    static bool list(const char* path, std::vector<ArchiveMember>* members);

    // Opens the first member of that name (the archive is opened with IOHandle::create, so "mmap://" and
    // registered schemes work). Null with errno set; ENOENT when no member has the name.
    static ArchiveIOHandle* openMember(const char* archivePath, const char* member);

    // A reader over [offset, offset + size) of inner, which it owns and positions itself.
    ArchiveIOHandle(IOHandle* inner, const ArchiveMember& member);
    ~ArchiveIOHandle() override;

    IOHandle* dup() override;
    int64_t read(void* buffer, int64_t n) override;
    int64_t write(const void* data, int64_t n) override;
    int64_t seek(int64_t offset, int whence) override;
    int close() override;
    int64_t size() override { return member_.size; }
    int64_t mtime() override { return member_.mtime; }
    const char* strerror() const override;
    int64_t read_until(char* buffer, int64_t max, int delimiter) override;

    const std::string& name() const { return member_.name; }

private:
    int innerFailed();

    IOHandle* inner_;
    ArchiveMember member_;
    int64_t pos_ = 0;
    bool positioned_ = false;   // the inner handle stands at offset + pos_
    bool closed_ = false;
    bool innerError_ = false;
};

class ArchiveWriter {
public:
    // Writes to out, which it owns.
    explicit ArchiveWriter(IOHandle* out);
    ~ArchiveWriter();
    // Creates the archive file through IOHandle::create(path, "w"); null with errno set.
    static ArchiveWriter* create(const char* path);

    // Adds a member (mtime 0, uid 0, gid 0, mode 644). -1 with EINVAL for a bad name or after close.
    int add(const std::string& name, const void* data, size_t length);
    int add(const std::string& name, const std::string& data) { return add(name, data.data(), data.size()); }
    // Writes the archive and closes the output; 0 on success, -1 when writing failed (see error()).
    int close();
    int error() const { return err_; }

private:
    IOHandle* out_;
    std::vector<std::pair<std::string, std::string>> members_;
    bool closed_ = false;
    int closeResult_ = 0;
    int err_ = 0;
};
