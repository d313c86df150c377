/*
 * Registers ReadWriterAlgo with the algo builders under the name "ReadWriter".
 */
#include "algo/readwriter/ReadWriter.h"

const char kReadWriterAlgoName[] = "ReadWriter";

namespace {

TemplateAlgoBuilder<ReadWriterAlgo> readWriterBuilder(kReadWriterAlgoName, kReadWriterAlgoName);

}  // namespace
