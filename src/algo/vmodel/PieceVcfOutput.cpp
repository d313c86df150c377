/*
 * Carries one piece's records from an engine to the output through a temporary VCF. openPieceVcf()
 * and closePieceVcf() pair up around the writing, and the path travels in the result to
 * mergePieceVcf().
 */
#include "algo/vmodel/PieceVcfOutput.h"

#include <unistd.h>

std::string openPieceVcf(const Algo::Engine& engine, VCFWriter& writer, const std::string& outputPath) {
    // Standard output has no name of its own to give the temporary file.
    const std::string base = outputPath == "-" ? "stdout" + std::to_string((long)getpid()) : outputPath;
    const std::string path = engine.tempfile(base, 0);
    writer.open(path);
    writer.beginContig(engine.ctx->shard.contig);
    return path;
}

PieceVcfResult* closePieceVcf(VCFWriter& writer, const std::string& tempPath) {
    auto* r = new PieceVcfResult();
    r->tempPath = tempPath;
    // The contig is ended into the result while the writer is still open.
    writer.endContig(*r);
    writer.close();
    return r;
}

void mergePieceVcf(VCFWriter& writer, Algo::Result* result) {
    if (!result) return;
    // Ownership is taken before the cast, so a result of another type is deleted too.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<PieceVcfResult*>(result);
    if (!r) return;
    writer.mergeTempFile(r, r->tempPath);
    unlink(r->tempPath.c_str());
}

void closeOutputVcf(std::unique_ptr<VCFWriter>& writer) {
    if (writer) writer->close();
    writer.reset();
}
