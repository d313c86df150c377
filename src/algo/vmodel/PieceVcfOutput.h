// PieceVcfOutput: the per-piece temporary VCF of a scoring algo (DNAModelApply, TNModelApply) and its merge.
//
// Each engine writes the records of one piece through its writer clone into a temporary file of the run's
// temporary directory, named after the output; the merger appends the pieces to the algo's output in genome
// order and removes each temporary file, so the output does not depend on the thread count.
//
// Ownership: the result belongs to the scheduler until mergePieceVcf takes and deletes it.
// Errors: the writer's own (RuntimeError on a failed write or merge).
// Threading: openPieceVcf/closePieceVcf on the engine's walker, mergePieceVcf on the merger thread.
#pragma once

#include <memory>
#include <string>

#include "algo/algo.h"
#include "readdata/variant/VCFWriter.h"

class PieceVcfResult : public Algo::Result, public VCFWriter::Result {
public:
    std::string tempPath;
};

// Opens the piece's temporary VCF for the piece's contig; returns its path.
std::string openPieceVcf(const Algo::Engine& engine, VCFWriter& writer, const std::string& outputPath);
// Ends the piece: the writer is closed and the piece's result handed over.
PieceVcfResult* closePieceVcf(VCFWriter& writer, const std::string& tempPath);
// Appends a piece to the output and removes its temporary file; takes the result (null is ignored).
void mergePieceVcf(VCFWriter& writer, Algo::Result* result);
// The end of the run: the output is closed and the writer dropped (a null writer is ignored).
void closeOutputVcf(std::unique_ptr<VCFWriter>& writer);
