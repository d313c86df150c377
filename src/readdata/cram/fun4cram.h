// Reference digests of CRAM outputs and a file gzip helper.
//
// cram_update_sq_md5 fills in the M5 tag of every @SQ line that lacks one, from the descriptor's reference:
// references are grouped by length into up to 16 groups, each digested on its own thread over its own clone of
// the reference cache, in 4 Mbase slices; the header is updated on the calling thread afterwards.
#pragma once

#include <string>
#include <vector>

struct CramFd;
struct SamHeaderInfo;

// 0, or -1 when a reference has no table entry, a fetch fails or a line cannot be updated.
int cram_update_sq_md5(CramFd* fd, SamHeaderInfo* h);
// The groups of reference indexes digested on threads: by running length against total / 16, at most 16.
std::vector<std::vector<int>> cram_md5_groups(const std::vector<int64_t>& lengths);
// Compresses src into dst (src + ".gz" when dst is null). RuntimeError "Failed to open file %s, %s\n",
// "Failed to write to file %s, %s\n".
void gzip_file(const char* src, const char* dst);
