// The fixture of this folder's driver runs: a temporary directory, the driver run with its standard error kept in
// `log`, and a skip when an outside tool the fixtures are made with is missing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

class OncoDriverRun : public ::testing::Test {
protected:
    explicit OncoDriverRun(std::vector<std::string> tools = {"samtools"}) : tools_(std::move(tools)) {}

    void SetUp() override
    {
        for (const std::string& tool : tools_)
            if (!testsupport::haveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
    }

    int driver(const std::string& args)
    {
        const int status = testsupport::runCommand(std::string(TESSARIN_BINARY_DIR) + "/driver " + args + " 2>" +
                                                   dir.file("log") + " >/dev/null");
        log = testsupport::readFile(dir.file("log"));
        return status;
    }

    testsupport::TempDir dir;
    std::string log;

private:
    std::vector<std::string> tools_;
};
