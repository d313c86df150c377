// The recalibration table file (text, "#:TESSARIN_QCAL_TABLE.V1:5" and the tables Arguments, Quantized,
// RecalTable0, RecalTable1, RecalTable2), the binary partial count file of sharded runs, and the plot rows.
//
// writeRecalTable turns a counting state into either file; readRecalTable fills the loaded tables of a
// ReadQualCal; readPartialFile reads one partial count file back for a merge. All run on the calling thread.
// Errors: the writer raises "Failed to open file %s: %s\n" (InvalidArgument for the table, RuntimeError for the
// partial file) and RuntimeError "Failed to write to file %s: %s\n"; the reader prints its "Error: " lines and
// returns false, and raises RuntimeError "Recal table line is too long\n"; readPartialFile raises InvalidArgument
// naming the file and the field for files that cannot be merged.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "algo/qcal/RecalRecords.h"

class IOHandle;

namespace qcal {

class AlignQualBase;
class ReadQualCal;

// Writes the table (partial false) or the partial count file (partial true). An empty path writes nothing.
// Fills the empiricalQuality fields of the state's records on the way.
void writeRecalTable(AlignQualBase& state, const std::string& path, bool partial);
bool readRecalTable(ReadQualCal& table, const std::string& path, const char* separator, bool loadOnly);

// One line (without its '\n') into buffer (4095 bytes); null at the end of input.
char* readTableLine(IOHandle* in, char* buffer);
bool parseArgumentRow(RecalArguments& args, char* line);

// Reads a partial count file. The first file of a merge (first true) sets the state's arguments and geometry;
// later ones must match them. Returns the per-slot record arrays (owned by the caller; null for unused slots).
std::vector<QCalDataUnit*> readPartialFile(AlignQualBase& state, const std::string& path, bool first);

// The plot rows of one load-only table under a label.
void writePlotRows(const ReadQualCal& table, FILE* out, const char* label);

}  // namespace qcal
