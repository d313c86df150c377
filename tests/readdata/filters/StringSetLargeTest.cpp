// A million read names in the on-disk form: written in batches, then used by the read-name filter straight
// from the file, without the list ever being held in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/reads/BamRecordTestUtil.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/ReadFilterTestUtil.h"
#include "readdata/filters/ReadNameFilter.h"
#include "readdata/filters/StringSet.h"
#include "support/TestSupport.h"

namespace {

std::string nameOf(long i) {
    char buf[64];
    snprintf(buf, sizeof buf, "HWI-D00%ld:%ld:H7KLMADXX:%ld:%ld", i % 7, i % 113, i % 1101, i);
    return buf;
}

long residentBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long size = 0, resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
    fclose(f);
    return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

TEST(StringSetLargeTest, MillionNamesStayOnDisk) {
    testsupport::TempDir dir;
    const std::string path = dir.file("million.db");
    const long kCount = 1000000;
    {
        StringMdbSet db(path, "w", 1 << 20);   // far too small: the map doubles as it fills
        std::vector<std::string> batch;
        for (long i = 0; i < kCount; ++i) {
            batch.push_back(nameOf(i));
            if (batch.size() == 100000) {
                ASSERT_TRUE(db.addAll(batch));
                batch.clear();
            }
        }
        EXPECT_GE(db.mapSize(), (size_t)32 << 20);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 30L << 20);

    const long before = residentBytes();
    auto f = filtertest::make("ReadNameFilter,exclude=true,read_name_file=" + path);
    ASSERT_TRUE(f);
    auto* rn = dynamic_cast<ReadNameFilter*>(f.get());
    ASSERT_EQ(rn->excludeSets.size(), 1u);
    ASSERT_TRUE(rn->includeSets.empty());
    EXPECT_NE(dynamic_cast<StringMdbSet*>(rn->excludeSets[0]), nullptr);
    EXPECT_EQ(rn->excludeSets[0]->size(), (size_t)kCount);

    auto header = bamtest::makeHeader();
    int dropped = 0, kept = 0;
    for (long i = 0; i < 2000; ++i) {
        long k = (i * 7919) % kCount;
        std::string n = i % 2 ? nameOf(k) : nameOf(k) + "x";
        auto rec = bamtest::makeRecord(n.c_str(), 0, 0, 100, "4M", "ACGT");
        BAMRead read(rec.get(), header.get(), 0);
        (f->apply(&read) ? kept : dropped)++;
    }
    EXPECT_EQ(dropped, 1000);
    EXPECT_EQ(kept, 1000);
    // The lookups touched a few pages of the file, nowhere near the whole list.
    const long grown = residentBytes() - before;
    EXPECT_LT(grown, (long)st.st_size / 2) << "resident memory grew by " << grown << " bytes";
}
