/*
 * Checks that the CIGAR lookup table gives M the operation code 0, as BAM does.
 */
#include "support/TestSupport.h"
#include "readdata/BamRecord.h"
TEST(BamRecord, Placeholder) { EXPECT_EQ(cigarCodes[(unsigned char)'M'], 0); }
