#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// The outside libraries that only a few algos need (LAPACK and OpenBLAS, OpenCV, HDF5 and curl behind it) are
// opened at their first use: a run that needs none of them maps none of them, so it starts none of OpenBLAS's
// threads and pays for none of their start-up. The loader's own trace names every library a run maps.
TEST(ModuleLoading, PlainRunsMapNoOptionalLibrary) {
    if (!testsupport::haveTool("samtools")) GTEST_SKIP() << "samtools missing";
    testsupport::TempDir dir;
    const std::string ref = dir.file("ref.fa"), sam = dir.file("in.sam"), bam = dir.file("in.bam"),
                      cram = dir.file("in.cram");
    std::string bases;
    for (int i = 0; i < 2000; ++i) bases += "ACGTTGCA"[(i * 7 + i / 13) % 8];
    testsupport::writeFile(ref, ">c1\n" + bases + "\n");
    testsupport::writeFile(sam, "@SQ\tSN:c1\tLN:2000\n@RG\tID:g\tSM:s\nr1\t0\tc1\t100\t60\t8M\t*\t0\t0\t" +
                                    bases.substr(99, 8) + "\tIIIIIIII\tRG:Z:g\n");
    ASSERT_EQ(testsupport::runCommand("samtools faidx " + ref + " && samtools view -b -o " + bam + " " + sam +
                                      " && samtools index " + bam +
                                      " && samtools view -C -T " + ref + " -o " + cram + " " + bam),
              0);
    const std::string driver = std::string(TESSARIN_BINARY_DIR) + "/driver";
    const std::vector<std::string> runs = {
        driver + " --help",
        driver + " -t 1 -r " + ref + " -i " + bam + " --algo ReadWriter " + dir.file("out.bam"),
        driver + " -t 2 -r " + ref + " -i " + cram + " --algo ReadWriter " + dir.file("out2.bam"),
    };
    for (const std::string& run : runs) {
        SCOPED_TRACE(run);
        std::string trace;
        ASSERT_EQ(testsupport::runCommand("LD_DEBUG=files " + run + " 2>&1 >/dev/null", &trace), 0) << trace;
        ASSERT_NE(trace.find("file="), std::string::npos) << "no loader trace";
        for (const char* lib : {"liblapack", "libopenblas", "libblas", "libgfortran", "libopencv", "libtbb", "libGL",
                                "libhdf5", "libcurl", "libtessarin_"})
            EXPECT_EQ(trace.find(std::string("file=") + lib), std::string::npos) << lib << " was mapped";
    }
}

}  // namespace
