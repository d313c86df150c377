/*
 * Computes MD5 digests of reference sequences for the header's @SQ lines, and gzips files.
 * cram_update_sq_md5 keeps one Work record per reference: the pool threads write their digests
 * there, and once the pool has stopped the calling thread digests what was left over and updates
 * the header. Lines that already have an M5 tag are left as they are.
 */
#include "readdata/cram/fun4cram.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/Exception.h"
#include "base/Md5.h"
#include "base/thread_coop.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/SamHeaderInfo.h"

namespace {

constexpr int64_t kSlice = 4194304;

struct Work {
    int index = 0;
    char digest[33] = {};
    int status = 0;   // 0 not computed, 1 computed, -1 failed
};

SamHeaderInfoLine* sqLine(SamHeaderInfo* h, int index) {
    return samheader_find(h, "SQ", "SN", h->ref[size_t(index)].name.c_str());
}

// With a null ref the descriptor's own handle has to be there instead. Status stays 0 when the
// line is missing or already has an M5 tag; the caller tests for both before it looks at the
// status.
void computeDigest(CramFd* fd, SamHeaderInfo* h, Work& w, RefHandle* ref) {
    SamHeaderInfoLine* line = sqLine(h, w.index);
    if (!line || samheader_find_tag(line, "M5")) return;
    w.status = 0;
    if (w.index >= int(fd->refs.size()) || !(ref ? ref : fd->ref_handle)) {
        w.status = -1;
        return;
    }
    const int64_t L = fd->refs[size_t(w.index)].length;
    Md5 md5;
    // Fetched positions are 1-based with the end included: a length of 5000000 is read as
    // 1..4194304 and 4194305..5000000, the second piece giving 805696 bytes.
    for (int64_t p = 0; p < L; p += kSlice) {
        const int64_t end = std::min(p + kSlice, L);
        const char* bases = cram_refs_fetch(fd, ref, w.index, p + 1, end, false);
        if (!bases) {
            w.status = -1;
            return;
        }
        md5.update(bases, size_t(end - p));
        cram_refs_release(fd, ref, bases);
    }
    uint8_t md[16];
    md5.final(md);
    for (int i = 0; i < 16; ++i) snprintf(w.digest + 2 * i, 3, "%02x", md[i]);
    w.status = 1;
}

}  // namespace

std::vector<std::vector<int>> cram_md5_groups(const std::vector<int64_t>& lengths) {
    int64_t total = 0;
    for (int64_t l : lengths) total += l;
    // With lengths 4, 4, 4 and 148 the target is 10, so the groups are {0, 1, 2} and {3}.
    const int64_t target = total > 15 ? total / 16 : 1;
    std::vector<std::vector<int>> groups;
    std::vector<int> current;
    int64_t sum = 0;
    size_t i = 0;
    for (; i < lengths.size() && groups.size() < 16; ++i) {
        current.push_back(int(i));
        sum += lengths[i];
        if (sum >= target) {
            groups.push_back(std::move(current));
            current.clear();
            sum = 0;
        }
    }
    if (groups.size() < 16 && !current.empty()) groups.push_back(std::move(current));
    return groups;
}

int cram_update_sq_md5(CramFd* fd, SamHeaderInfo* h) {
    const int n = h->nref();
    std::vector<Work> work(static_cast<size_t>(n));
    std::vector<int64_t> lengths(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        if (i >= int(fd->refs.size())) return -1;
        work[size_t(i)].index = i;
        lengths[size_t(i)] = fd->refs[size_t(i)].length;
    }
    const auto groups = cram_md5_groups(lengths);
    std::vector<RefHandle*> clones;
    for (size_t g = 0; g < groups.size(); ++g) clones.push_back(clone_ref(fd->ref_handle));
    {
        // An index is in one group at most, so no two threads write the same Work record.
        thread_coop pool;
        pool.start(int(groups.size()), [&](int g) {
            for (int i : groups[size_t(g)]) computeDigest(fd, h, work[size_t(i)], clones[size_t(g)]);
        });
        pool.stop();
    }
    int result = 0;
    for (Work& w : work) {
        SamHeaderInfoLine* line = sqLine(h, w.index);
        if (!line) {
            result = -1;
            break;
        }
        if (samheader_find_tag(line, "M5")) continue;
        // Indexes can be left out of the groups: seventeen references of length 1 fill sixteen
        // groups at a target of 1, and index 16 is digested here.
        if (w.status == 0) computeDigest(fd, h, w, nullptr);
        if (w.status < 0 || samheader_update_line(h, line, {{"M5", w.digest}}) < 0) {
            // Leaves by break, not return, so that the clones are still destroyed.
            result = -1;
            break;
        }
    }
    for (RefHandle* c : clones) destroy_ref(c);
    return result;
}

void gzip_file(const char* src, const char* dst) {
    const std::string out = dst ? dst : std::string(src) + ".gz";
    FILE* in = fopen(src, "rb");
    if (!in) throw RuntimeError(formatError("Failed to open file %s, %s\n", src, strerror(errno)));
    // Removing the name first keeps the open input readable; opening the same path for writing
    // would truncate it.
    if (out == src) unlink(src);
    // zlib leaves errno at zero when gzopen fails for lack of memory, which the message below
    // relies on.
    errno = 0;
    gzFile gz = gzopen(out.c_str(), "wb");
    if (!gz) {
        const std::string reason = errno ? strerror(errno) : " Out of memory";
        fclose(in);
        throw RuntimeError(formatError("Failed to open file %s, %s\n", out.c_str(), reason.c_str()));
    }
    char buf[16384];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, in)) > 0) {
        if (gzwrite(gz, buf, unsigned(got)) != int(got)) {
            int code = 0;
            const char* text = gzerror(gz, &code);
            const std::string reason = code == Z_ERRNO ? strerror(errno) : (text ? text : "");
            gzclose(gz);
            fclose(in);
            throw RuntimeError(formatError("Failed to write to file %s, %s\n", out.c_str(), reason.c_str()));
        }
    }
    fclose(in);
    // Closing flushes the data zlib still holds, so a full disk may show up only here.
    const int r = gzclose(gz);
    if (r != Z_OK) throw RuntimeError(formatError("Failed to write to file %s, %s\n", out.c_str(), zError(r)));
}
