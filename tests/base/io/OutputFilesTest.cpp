// Staged outputs: written under a temporary name, renamed over their targets only at commit, discarded otherwise;
// inputs never replaced; devices written in place; the run's temporary directory removed.
#include "base/OutputFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/io/IOHandle.h"
#include "support/TestSupport.h"

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Writes text through the ordinary file handle, as every writer does.
bool writeThrough(const std::string& path, const std::string& text) {
    std::unique_ptr<IOHandle> h(IOHandle::create(path.c_str(), "w"));
    if (!h) return false;
    bool ok = h->write(text.data(), int64_t(text.size())) == int64_t(text.size());
    return h->close() == 0 && ok;
}

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Staging : public ::testing::Test {
protected:
    void SetUp() override { OutputFiles::beginRun(dir.file("job")); }
    void TearDown() override { OutputFiles::endRun(); }
    testsupport::TempDir dir;
};

TEST_F(Staging, OutputsAppearOnlyAtCommitFileBeforeIndex) {
    const std::string out = dir.file("out.bam"), bai = out + ".bai";
    writeFile(out, "old data");
    writeFile(bai, "old index");
    chmod(out.c_str(), 0640);
    ASSERT_TRUE(writeThrough(out, "new data"));
    ASSERT_TRUE(writeThrough(bai, "new index"));
    // Until the commit the old files stand, and the new ones wait under names that do not grow with the target's.
    EXPECT_EQ(readFile(out), "old data");
    EXPECT_EQ(readFile(bai), "old index");
    EXPECT_EQ(names(dir.path()).size(), 4u);
    for (const std::string& n : names(dir.path())) EXPECT_LE(n.size(), 22u) << n;

    std::string error;
    ASSERT_EQ(OutputFiles::commit(&error), 0) << error;
    EXPECT_EQ(readFile(out), "new data");
    EXPECT_EQ(readFile(bai), "new index");
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's mode
}

// The replaced files are held open through their renames and let go by the end of the run: no descriptor
// stays behind, and the replaced data is gone with its last one.
TEST_F(Staging, ReplacedOutputsAreLetGoByTheEndOfTheRun) {
    auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const std::string out = dir.file("out.vcf.gz"), tbi = out + ".tbi";
    writeFile(out, "old data");
    writeFile(tbi, "old index");
    const auto before = openFiles();
    ASSERT_TRUE(writeThrough(out, "new data"));
    ASSERT_TRUE(writeThrough(tbi, "new index"));
    std::string error;
    ASSERT_EQ(OutputFiles::commit(&error), 0) << error;
    EXPECT_EQ(readFile(out), "new data");
    EXPECT_EQ(readFile(tbi), "new index");
    OutputFiles::endRun();
    EXPECT_EQ(openFiles(), before);
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
}

TEST_F(Staging, AReopenedOutputIsWrittenAfresh) {
    const std::string out = dir.file("out.vcf");
    ASSERT_TRUE(writeThrough(out, "a longer first text"));
    ASSERT_TRUE(writeThrough(out, "second"));
    std::string error;
    ASSERT_EQ(OutputFiles::commit(&error), 0) << error;
    EXPECT_EQ(readFile(out), "second");
}

TEST_F(Staging, AFailedRunLeavesEveryTargetAsItWas) {
    const std::string out = dir.file("out.vcf.gz"), fresh = dir.file("new.txt");
    writeFile(out, "old");
    ASSERT_TRUE(writeThrough(out, "partial"));
    ASSERT_TRUE(writeThrough(fresh, "partial"));
    // A writer that gives up removes its own file: the staged one, never the old output.
    OutputFiles::removeOutput(out);
    EXPECT_EQ(readFile(out), "old");
    OutputFiles::endRun();
    EXPECT_EQ(readFile(out), "old");
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.vcf.gz"});
}

TEST_F(Staging, InputsAreNeverReplacedWhateverTheirSpelling) {
    const std::string in = dir.file("in.bam"), link = dir.file("link.bam"), hard = dir.file("hard.bam");
    writeFile(in, "input");
    ASSERT_EQ(symlink(in.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(in.c_str(), hard.c_str()), 0);
    OutputFiles::addInput(in);
    for (const std::string& spelling : {in, link, hard, dir.path() + "/./in.bam"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(writeThrough(spelling, "clobber")) << spelling;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is the input file " + in), std::string::npos) << err;
    }
    EXPECT_EQ(OutputFiles::inputOf(link), in);
    EXPECT_EQ(readFile(in), "input");

    // A file read during the run counts as an input too, also when its output was opened before it was read.
    const std::string late = dir.file("late.txt");
    writeFile(late, "read later");
    ASSERT_TRUE(writeThrough(late, "clobber"));
    std::unique_ptr<IOHandle> r(IOHandle::create(late.c_str(), "r"));
    ASSERT_TRUE(r);
    std::string error;
    EXPECT_EQ(OutputFiles::commit(&error), 1);
    EXPECT_NE(error.find("Output file " + late + " is the input file"), std::string::npos) << error;
    EXPECT_EQ(readFile(late), "read later");
}

TEST_F(Staging, LinksDevicesAndTheTemporaryDirectory) {
    // Through a symbolic link the file it points to is replaced and the link stays.
    const std::string real = dir.file("real.txt"), link = dir.file("out.txt");
    writeFile(real, "old");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_TRUE(writeThrough(link, "new"));
    std::string error;
    ASSERT_EQ(OutputFiles::commit(&error), 0) << error;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readFile(real), "new");

    // Devices and "-" are written in place and get no index.
    EXPECT_EQ(OutputFiles::writePath("/dev/null"), "/dev/null");
    EXPECT_FALSE(OutputFiles::wantsIndex("/dev/null"));
    EXPECT_FALSE(OutputFiles::wantsIndex("-"));
    EXPECT_TRUE(OutputFiles::wantsIndex(dir.file("not-yet.bam")));
    OutputFiles::removeOutput("/dev/null");
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // Files in the temporary directory are the run's own: never staged, and removed with it.
    const std::string job = dir.file("job");
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    OutputFiles::setTempDir(job, true);
    ASSERT_TRUE(writeThrough(job + "/chunk_1", "chunk"));
    EXPECT_EQ(readFile(job + "/chunk_1"), "chunk");
    ASSERT_EQ(mkdir((job + "/sub").c_str(), 0755), 0);
    writeFile(job + "/sub/part", "x");
    OutputFiles::endRun();
    EXPECT_FALSE(std::filesystem::exists(job));
}

// Removed early only while empty: a directory that still holds files stays for the removal at the end; one that
// went early is not looked for again, so that a later directory of the same name stays.
TEST_F(Staging, EmptyTempDirGoesEarly) {
    const std::string job = dir.file("job");
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    OutputFiles::setTempDir(job, true);
    writeFile(job + "/chunk_1", "chunk");
    EXPECT_FALSE(OutputFiles::removeEmptyTempDir());
    EXPECT_TRUE(std::filesystem::exists(job + "/chunk_1"));
    OutputFiles::removeTempDir();
    EXPECT_FALSE(std::filesystem::exists(job));

    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    OutputFiles::setTempDir(job, true);
    EXPECT_TRUE(OutputFiles::removeEmptyTempDir());
    EXPECT_FALSE(std::filesystem::exists(job));
    EXPECT_TRUE(OutputFiles::removeEmptyTempDir());
    ASSERT_EQ(mkdir(job.c_str(), 0755), 0);
    writeFile(job + "/other", "x");
    OutputFiles::endRun();
    EXPECT_EQ(readFile(job + "/other"), "x");
}

TEST(StagingOff, WritesInPlaceWithoutARun) {
    testsupport::TempDir dir;
    const std::string out = dir.file("o.txt");
    EXPECT_EQ(OutputFiles::writePath(out), out);
    ASSERT_TRUE(writeThrough(out, "now"));
    EXPECT_EQ(readFile(out), "now");
}

}  // namespace
