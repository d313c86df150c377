// Decode benchmark (not a test): decodes every record of a BAM file into a BAMRead, touching its bases, and
// prints records per second next to `samtools view -c` on the same file.
// Usage: bench_decode file.bam   (make one with bench/make_decode_bam.sh)
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "readdata/reads/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

// Reads the steady clock, so adjusting the system time cannot distort a measured span. The epoch
// is arbitrary, and only the difference between two calls means something.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s file.bam\n", argv[0]);
        return 1;
    }
    double t0 = now();
    gzFile f = gzopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    // zlib takes a new buffer size only before the first read, so this has to stay ahead of the
    // gzread loop.
    gzbuffer(f, 1 << 20);
    std::string data;
    char buf[1 << 20];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) data.append(buf, (size_t)n);
    gzclose(f);
    double t1 = now();
    const auto* p = (const uint8_t*)data.data();
    // Starts past the 4-byte magic and the 4-byte text length, which is then read from offset 4. A
    // header text of 100 bytes moves off to 108, where the reference count lies.
    size_t size = data.size(), off = 8;
    int32_t v;
    memcpy(&v, p + 4, 4);
    off += (size_t)v;
    int32_t nref;
    memcpy(&nref, p + off, 4);
    off += 4;
    for (int i = 0; i < nref; ++i) {
        memcpy(&v, p + off, 4);
        // Each reference entry is a 4-byte name length, the name with its NUL, and a 4-byte
        // sequence length. For "chr1" v is 5, so the entry takes 13 bytes.
        off += 8 + (size_t)v;
    }
    bam1_t* b = bam_init();
    long count = 0;
    unsigned sum = 0;
    double t2 = now();
    while (off < size) {
        size_t used = bam_decode(p + off, size - off, b);
        // A return of 0 ends the loop, so count then covers only the records before that point.
        if (!used) break;
        off += used;
        BAMRead r(b, nullptr, 0);
        // The sum is printed at the end, so the compiler cannot drop the decoding as unused work.
        sum += (unsigned char)r.getBases()[r.len / 2] + r.end + r.status;
        ++count;
    }
    double t3 = now();
    bam_destroy(b);

    std::string cmd = std::string("samtools view -c ") + argv[1];
    double t4 = now();
    FILE* sp = popen(cmd.c_str(), "r");
    // Stays -1 when samtools could not be started or printed no number, which tells a missing
    // result from an empty file.
    long scount = -1;
    if (sp) {
        if (fscanf(sp, "%ld", &scount) != 1) scount = -1;
        pclose(sp);
    }
    double t5 = now();
    printf("records: %ld (checksum %u)\n", count, sum);
    printf("inflate (zlib, one thread):      %.3f s\n", t1 - t0);
    printf("decode into BAMRead:             %.3f s  %.0f records/s\n", t3 - t2, count / (t3 - t2));
    printf("inflate + decode:                %.3f s  %.0f records/s\n", (t1 - t0) + (t3 - t2),
           count / ((t1 - t0) + (t3 - t2)));
    printf("samtools view -c (%ld records): %.3f s  %.0f records/s\n", scount, t5 - t4, scount / (t5 - t4));
    return 0;
}
