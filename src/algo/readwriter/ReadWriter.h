// The "ReadWriter" algo: copies every read that reaches it (after the driver's read filters and its own
// output_flag_filter / output_mapq_filter options) into one coordinate-sorted BAM file with its .bai index.
//
//   driver -r ref.fa -i in.bam [--interval ...] [--read_filter ...] --algo ReadWriter [options] out.bam
//
// It is ReadWriterAlgo itself, registered under that name and listed in the help; this unit only registers it.
// Output named "-" is refused; CRAM output (a name ending in ".cram", or output_format cram) is reported as not
// supported yet. A sharded run records TESSARIN_SHARDED_BAM_OUTPUT as the output in its @PG line, so that the
// outputs of every shard of one run carry the same header.
#pragma once

#include "algo/readwriter/ReadWriterAlgo.h"

// The name typed after --algo, which is also the builder's group word.
extern const char kReadWriterAlgoName[];
