// libFuzzer harness of the CRAM container and slice decoder: the input is a whole CRAM file, read in memory
// from its file definition to its last record without a reference (matched bases decode as "="). Every failure
// must be a clean one: no crash, no read outside a buffer, no runaway allocation.
#include <cstddef>
#include <cstdint>

#include "base/io/MemoryIOHandle.h"
#include "readdata/cram/CramFd.h"
#include "readdata/cram/cram_index.h"
#include "readdata/reads/BamRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* io = new MemoryIOHandle(reinterpret_cast<const char*>(data), size);
    CramFd* fd = cramfd_open_handle(io, "fuzz.cram", "r");
    if (!fd) {
        delete io;
        return 0;
    }
    fd->no_ref = 1;
    bam1_t* b = nullptr;
    for (int n = 0; n < 100000 && cramfd_read_record(fd, b) >= 0; ++n) {
    }
    // The index builder walks the same containers another way.
    std::string text;
    cram_index_build_text(fd, text);
    bam_destroy(b);
    cramfd_close(fd);
    return 0;
}
