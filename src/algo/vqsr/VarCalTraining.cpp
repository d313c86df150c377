// VarCal's close: data preparation, normalisation, the two mixtures, scoring, and the three outputs.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "algo/vqsr/GaussianMixtureModel.h"
#include "algo/vqsr/MultivariateGaussian.h"
#include "algo/vqsr/Tranche.h"
#include "algo/vqsr/VarCal.h"
#include "base/Exception.h"
#include "base/JavaUtil.h"
#include "base/Timer.h"
#include "base/thread_coop.h"
#include "base/io/IOHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/variant/VCFHeader.h"
#include "readdata/variant/VCFWriter.h"

// Forward Fisher-Yates: step i swaps slot i with a slot j in 0..i, so with i = 3 and a draw of
// 0.6, floor(2.4) gives j = 2. A list of n pointers uses n - 1 draws, and an empty or one-element
// list uses none, so list sizes affect every later draw from the same generator.
void shuffleDatumList(Datum** begin, Datum** end, JavaUtil::Random& random) {
    const long n = end - begin;
    for (long i = 1; i < n; ++i) {
        const long j = (long)std::floor(random.nextDouble() * (double)(i + 1)) % (i + 1);
        if (j != i) std::swap(begin[i], begin[j]);
    }
}

namespace {

// Returns an open handle that the caller owns; closeOutputText is its normal counterpart, closing
// and deleting it.
IOHandle* openOutputText(const std::string& path) {
    IOHandle* f = IOHandle::create(path.c_str(), "w");
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    return f;
}

void closeOutputText(IOHandle* f, const std::string& algo, const std::string& path) {
    const int rc = f->close();
    // The reason is copied out before the delete, because it may come from the handle itself and
    // errno could change during the delete. The handle is freed before the throw, so a failed
    // close does not leak it.
    const std::string reason = f->error() ? f->strerror() : strerror(errno);
    delete f;
    if (rc != 0)
        throw RuntimeError(
            formatError("%s: Failed to close file %s: %s\n", algo.c_str(), path.c_str(), reason.c_str()));
}

}  // namespace

// Conditions the raw annotation values in place and then runs the whole training through
// recalibrate. The loop is serial because all noise comes from the one shared generator: the draws
// follow data order, and a changed order would change the results for a given seed.
void VarCal::prepareData() {
    fprintf(stderr, "data size = %lu\n", (unsigned long)data.size());
    // Column indices of the annotations that get noise near zero, matched without regard to case.
    std::vector<size_t> jitter;
    for (const char* key : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t k = 0; k < annotations.size(); ++k)
            if (strcasecmp(annotations[k].c_str(), key) == 0) jitter.push_back(k);
    long mq = -1;
    for (size_t k = 0; k < annotations.size(); ++k)
        if (strcasecmp(annotations[k].c_str(), "MQ") == 0) mq = (long)k;
    const double maxMq = params.max_mq;
    // The transformed value of an MQ that equals max_mq; for 60 it is log(60.01 / 0.01), about
    // 8.70.
    const double top = maxMq > 0 ? log((maxMq + 0.01) / 0.01) : 0;
    double largest = 0;
    JavaUtil::Random& random = *generator;
    for (VariantDatum& d : data) {
        for (size_t k : jitter) {
            double& v = d.x[k];
            // Values within 0.01 of zero are spread by a small Gaussian, which breaks up a pile of
            // identical zeros. NaN marks a missing value; it is left alone here and uses no draw.
            if (!std::isnan(v) && fabs(v) < 0.01) v = v + 0.01 * random.nextGaussian();
        }
        if (mq < 0) continue;
        double& v = d.x[(size_t)mq];
        if (std::isnan(v)) continue;
        if (maxMq > 0) {
            largest = std::max(largest, v);
            // MQ above the maximum is turned into a missing value. This also keeps the denominator
            // of the logit below positive, since it would reach zero at max_mq + 0.01.
            if (v >= maxMq + 1e-6) {
                v = NAN;
            } else {
                // Logit of MQ on the range 0..max_mq, with 0.01 keeping both ends finite. With
                // max_mq = 60, an MQ of 30 maps to 0, 0 to about -8.70 and 60 to about 8.70.
                v = log((0.01 + v) / (maxMq + 0.01 - v));
                // Reads sitting at the maximum would all share one value, so those within 0.01 of
                // the top are spread with noise.
                if (fabs(v - top) <= 0.01) v += 0.05 * random.nextGaussian();
            }
        } else if (fabs(v) < 0.01) {
            v = v + 0.05 * random.nextGaussian();
        }
    }
    if (maxMq > 0 && largest >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
    recalibrate();
}

// Turns each annotation into training z-scores, fills the gaps with noise, flags outliers and
// reorders the annotations. It needs missingBits to be set beforehand: once the gaps are filled, x
// no longer shows which values were missing.
void VarCal::normalizeData(JavaUtil::Random& random) {
    static TimerStats* timer = getTimer("vqsr::normalizeData");
    ScopedTimer t(timer);
    const size_t n = annotations.size();
    annotationMeans.assign(n, 0.0);
    annotationSigmas.assign(n, 0.0);
    // The bits take precedence over x, so noise written into a missing entry is still not counted
    // as present in later sums. The NaN test serves only data whose bits are not set.
    auto present = [](const Datum& d, size_t k) {
        return d.missingBits.empty() ? !std::isnan(d.x[k]) : !d.missingBits[k];
    };
    // Every pass over the data runs in parts of partsize data on the pool; sums are kept per part and added in
    // part order, so the results depend on partsize but not on the number of threads.
    thread_coop* pool = ctx->coop;
    const int count = (int)data.size(), partsize = params.partsize;
    const size_t parts = (size_t)std::max((count - 1) / partsize + 1, 0);
    // One row per part: a worker writes only the rows of its own part, so the passes need no lock.
    std::vector<std::vector<double>> partSums(parts, std::vector<double>(n, 0.0));
    std::vector<std::vector<long>> partCounts(parts, std::vector<long>(n, 0));
    // Sums and counts of the present values k of the data whose training flag is `training`, with the mean
    // subtracted first when `centre` is given.
    auto sumOver = [&](bool training, const std::vector<double>* centre, std::vector<double>& sums,
                       std::vector<long>& counts) {
        runParts(pool, count, partsize, [&](int p, int begin, int end) {
            std::vector<double>& s = partSums[(size_t)p];
            std::vector<long>& c = partCounts[(size_t)p];
            // The rows are reused by each call of sumOver, so they must be cleared before adding.
            std::fill(s.begin(), s.end(), 0.0);
            std::fill(c.begin(), c.end(), 0);
            for (int i = begin; i < end; ++i) {
                const VariantDatum& d = data[(size_t)i];
                if (d.training != training) continue;
                for (size_t k = 0; k < n; ++k) {
                    if (!present(d, k)) continue;
                    const double v = centre ? d.x[k] - (*centre)[k] : d.x[k];
                    s[k] += centre ? v * v : v;
                    ++c[k];
                }
            }
        });
        sums.assign(n, 0.0);
        counts.assign(n, 0);
        // Floating-point addition depends on order, so the parts are added serially in index order
        // rather than as they finish.
        for (size_t p = 0; p < parts; ++p)
            for (size_t k = 0; k < n; ++k) sums[k] += partSums[p][k], counts[k] += partCounts[p][k];
    };
    std::vector<double> sums;
    std::vector<long> counts;
    // Two passes over the training data: the first gives the means, the second the squared
    // deviations from them. Sigma divides by the count, not the count less one, so training values
    // 1 and 3 give mean 2 and sigma 1. An annotation with no present training value gets NaN,
    // which is reported further down.
    sumOver(true, nullptr, sums, counts);
    for (size_t k = 0; k < n; ++k) annotationMeans[k] = counts[k] ? sums[k] / (double)counts[k] : NAN;
    sumOver(true, &annotationMeans, sums, counts);
    for (size_t k = 0; k < n; ++k) annotationSigmas[k] = counts[k] ? sqrt(sums[k] / (double)counts[k]) : NAN;

    // Present values are normalised in parallel; each part lists its missing entries by annotation, and the
    // noise that replaces them is drawn afterwards, annotation by annotation, in data order.
    std::vector<std::vector<std::vector<int>>> missing(parts, std::vector<std::vector<int>>(n));
    // Aggregate and untrained data are scaled with the training mean and sigma too, so all data
    // share one scale. Workers only list the missing entries, because drawing from the generator
    // here would make the result depend on scheduling.
    runParts(pool, count, partsize, [&](int p, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            VariantDatum& d = data[(size_t)i];
            for (size_t k = 0; k < n; ++k) {
                if (present(d, k))
                    d.x[k] = (d.x[k] - annotationMeans[k]) / annotationSigmas[k];
                else
                    missing[(size_t)p][k].push_back(i);
            }
        }
    });
    // Parts are visited in ascending order and each lists its data in ascending order, so the
    // draws do not depend on the thread count. The noise is in normalised units: a missing value
    // lands near the training mean, with a spread of a tenth of a sigma.
    for (size_t k = 0; k < n; ++k)
        for (size_t p = 0; p < parts; ++p)
            for (int i : missing[p][k]) data[(size_t)i].x[k] = 0.1 * random.nextGaussian();
    missing.clear();
    for (size_t k = 0; k < n; ++k) {
        const char* an = annotations[k].c_str();
        if (params.debug)
            fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", (int)k, an, annotationMeans[k], annotationSigmas[k]);
        // A NaN mean has already spread into x by now, and so has a division by a zero sigma;
        // throwing here keeps such values from reaching the mixtures.
        if (std::isnan(annotationMeans[k]))
            throw RuntimeError(formatError(
                "There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n", an,
                varTypeText.c_str(), an));
        // A single training value also ends here, as its sigma is 0.
        if (annotationSigmas[k] < 1e-5)
            throw RuntimeError(formatError(
                "Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n", an,
                varTypeText.c_str(), an));
    }
    // x is in sigmas at this point, so with the default threshold of 10 one annotation more than
    // ten sigmas from the training mean is enough. Outliers are kept out of both training lists
    // but are still scored.
    runParts(pool, count, partsize, [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            VariantDatum& d = data[(size_t)i];
            for (size_t k = 0; k < n; ++k)
                if (fabs(d.x[k]) > params.std_thresh) d.outlier = true;
        }
    });

    // Annotations whose untrained mean lies furthest from the training mean come first.
    std::vector<std::pair<double, int>> keys;
    sumOver(false, nullptr, sums, counts);
    for (size_t k = 0; k < n; ++k) {
        const double other = counts[k] ? sums[k] / (double)counts[k] : NAN;
        double key = -fabs(annotationMeans[k] - other);
        // A NaN key would also break the ordering that std::sort relies on.
        if (std::isnan(key)) key = 0;  // no untrained value: after every annotation that has a difference
        keys.emplace_back(key, (int)k);
    }
    // Equal keys fall back to the original index, the second half of the pair, so the order is
    // fully determined. Keys {-0.2, -1.5, 0} give the order {1, 0, 2}.
    std::sort(keys.begin(), keys.end());
    std::vector<int> order;
    for (const auto& kv : keys) order.push_back(kv.second);
    // Means, sigmas, names, values and missing bits must all be permuted by the same order, as
    // index k ties them together. The change is lasting: the culprit index and the plot columns
    // refer to the new order.
    reorderByIndex(annotationMeans, order);
    reorderByIndex(annotationSigmas, order);
    reorderByIndex(annotations, order);
    runParts(pool, count, partsize, [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            reorderByIndex(data[(size_t)i].x, order);
            reorderByIndex(data[(size_t)i].missingBits, order);
        }
    });
    if (params.debug) {
        fprintf(stderr, "reorder annotations by order of ");
        for (size_t k = 0; k < n; ++k) fprintf(stderr, "%s(%f) ", annotations[k].c_str(), annotationSigmas[k]);
        fprintf(stderr, "\n");
    }
}

// Runs the training from start to outputs. The good model is trained first, its scores choose the
// data for the bad model, and only then are the final scores, culprits and files produced. The
// list entries point into data, so data must not grow or be reordered while they are in use.
void VarCal::recalibrate() {
    static TimerStats* timer = getTimer("vqsr::recalibrate");
    static TimerStats* goodTimer = getTimer("vqsr::trainGoodModel");
    static TimerStats* badTimer = getTimer("vqsr::trainBadModel");
    ScopedTimer t(timer);
    // Opening and closing the plot file up front makes an unusable path fail before the long
    // training rather than after it.
    if (!plotFile.empty()) closeOutputText(openOutputText(plotFile), name, plotFile);
    const size_t n = annotations.size();
    // Missing entries are recorded now, while they are still NaN; normalizeData overwrites them
    // with noise.
    runParts(ctx->coop, (int)data.size(), params.partsize, [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) {
            VariantDatum& d = data[(size_t)i];
            d.missingBits.assign(n, false);
            for (size_t k = 0; k < n; ++k) d.missingBits[k] = std::isnan(d.x[k]);
        }
    });
    // With no data the recalibration VCF and the tranches step still run on an empty list, and the
    // return keeps data[0] below from being read.
    if (data.empty()) {
        writeRecalVcf({});
        createTranches({});
        fprintf(stderr, "could not find training data. Skip the recalibration.\n");
        return;
    }
    JavaUtil::Random& random = *generator;
    normalizeData(random);

    std::vector<Datum*> all, positive, negative, evaluation;
    for (VariantDatum& d : data) {
        all.push_back(&d);
        // Data from aggregate VCFs can be in this list as well; they are left out only of the
        // evaluation list.
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
            (long)positive.size() < (long)params.min_training_variants ? " (Warning: too few training variant sites!)"
                                                                        : "");
    const int dims = (int)data[0].x.size();
    std::unique_ptr<GaussianMixtureModel> good(
        new GaussianMixtureModel(params.max_gaussians, dims, params, &random));
    good->pool = ctx->coop;
    {
        ScopedTimer gt(goodTimer);
        good->runVBEM(positive);
        good->evaluateData(all, false);
    }
    for (VariantDatum& d : data) {
        // The lod tested here is the one left by the good model alone, so this loop must run
        // before the bad model's evaluateData. The test is strict and skips NaN and infinite
        // scores: with a threshold of -5, a lod of -6.2 is taken and -5.0 is not. A training datum
        // can qualify too and is then in both lists.
        if (!d.outlier && std::isfinite(d.lod) && d.lod < params.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        // Aggregate records help to train the models but are not given a final score or written
        // out.
        if (!d.aggre) evaluation.push_back(&d);
    }
    fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    // The bad model never gets more Gaussians than the good one: limits of 2 and 1 give 1.
    std::unique_ptr<GaussianMixtureModel> bad(new GaussianMixtureModel(
        std::min(params.max_neg_gaussians, params.max_gaussians), dims, params, &random));
    bad->pool = ctx->coop;
    {
        ScopedTimer bt(badTimer);
        bad->runVBEM(negative);
        bad->evaluateData(evaluation, true);
    }
    // A mixture that met a NaN score has no usable result: the run fails before anything is written.
    if (!good->modelOk || !bad->modelOk) throw RuntimeError("VarCal failed");
    // Culprits have to be set before the VCF is written, since each record prints one.
    findCulprit(evaluation, good.get(), bad.get());
    writeRecalVcf(evaluation);
    double lo = DBL_MAX, hi = -DBL_MAX;
    // A NaN lod leaves both bounds unchanged, because a comparison with NaN is false and the first
    // argument is returned.
    for (const Datum* d : evaluation) lo = std::min(lo, d->lod), hi = std::max(hi, d->lod);
    if (params.debug)
        fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", (long)seed,
                (long)positive.size(), (long)negative.size(), lo, hi);
    createTranches(evaluation);

    std::vector<Datum*> unlabelled;
    for (VariantDatum& d : data)
        if (!d.training && !d.bad && !d.outlier) unlabelled.push_back(&d);
    // Shuffling each list and then taking its head gives a random sample. The shuffles use the
    // generator even when no plot file was asked for.
    shuffleDatumList(unlabelled.data(), unlabelled.data() + unlabelled.size(), random);
    shuffleDatumList(positive.data(), positive.data() + positive.size(), random);
    shuffleDatumList(negative.data(), negative.data() + negative.size(), random);
    std::vector<Datum*> sample;
    const size_t cap = (size_t)std::max(plotSampleSize, 0);
    // At most cap data come from each list, so the default of 1000 gives up to 3000 before
    // duplicates are removed.
    for (const std::vector<Datum*>* list : {&unlabelled, &positive, &negative})
        sample.insert(sample.end(), list->begin(), list->begin() + (long)std::min(cap, list->size()));
    // A datum that is both positive and negative can be drawn twice. Sorting by address puts the
    // copies side by side, and as all pointers lead into data, the sorted order is data order and
    // repeatable. writePlotData rescales each entry in place, so a duplicate would be rescaled
    // twice.
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleDatumList(sample.data(), sample.data() + sample.size(), random);
    // This comes last because it turns the x of the sampled data back to input units, after which
    // they no longer suit the models.
    if (!plotFile.empty()) writePlotData(sample, good.get(), bad.get());
}

// ---- outputs ------------------------------------------------------------------------------------------------

void VarCal::writeRecalVcf(const std::vector<Datum*>& list) {
    GenomeIndex::Param param = VCFWriter::defaultParam();
    param.format = "vcf";
    VCFWriter writer(name, param);
    writer.open(outputPath);
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    const char* assembly = ctx->reference && !ctx->reference->assembly().empty() ? ctx->reference->assembly().c_str()
                                                                                   : nullptr;
    header.setContigs(contigs, assembly);
    if (ctx->reference) header.addKeyValue("reference", ("file://" + ctx->reference->path()).c_str());
    char date[64];
    const time_t now = time(nullptr);
    struct tm tmv;
    // UTC, to match the Z suffix in the format.
    gmtime_r(&now, &tmv);
    strftime(date, sizeof date, "%FT%TZ", &tmv);
    const std::string section = "TessarinCommandLine." + name;
    header.addItem(section.c_str(), name.c_str(), "Version", "\"tessarin-genomics-202308\"", "Date",
                   (std::string("\"") + date + "\"").c_str(), "CommandLine", commandLine.c_str(),
                   (const char*)nullptr);
    writer.getIndex()->setContigs(contigs);
    thread_coop* pool = ctx->coop && ctx->coop->thread_count() > 1 ? ctx->coop : nullptr;
    if (pool) writer.setThreadCoop(pool);  // blocks compress on the pool
    writer.writeHeader(header);
    // The record lines are formatted in parts on the pool, a batch of parts at a time, and appended in list order.
    constexpr int kLinesPerPart = 4096, kPartsPerBatch = 64;
    std::vector<std::string> text(kPartsPerBatch);
    std::vector<std::vector<uint32_t>> ends(kPartsPerBatch);
    // Formats the records [begin, end) into the buffers of one part and notes the offset after
    // each line. Parts touch only their own buffers, and clearing them lets later batches reuse
    // their memory.
    auto format = [&](int part, int begin, int end) {
        std::string& out = text[(size_t)part];
        std::vector<uint32_t>& lineEnds = ends[(size_t)part];
        out.clear();
        lineEnds.clear();
        char buf[64];
        for (int i = begin; i < end; ++i) {
            const VariantDatum* d = static_cast<const VariantDatum*>(list[(size_t)i]);
            out += contigs[(size_t)d->contig].name;
            // pos is zero-based while VCF is one-based with an inclusive end: pos 99 with refLen 3
            // gives POS 100 and END 102.
            snprintf(buf, sizeof buf, "\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d", d->pos + 1, d->pos + d->refLen);
            out += buf;
            // Both flags can appear on one record, for a training variant that also scored below
            // the bad threshold.
            if (d->bad) out += ";NEGATIVE_TRAIN_SITE";
            if (d->training) out += ";POSITIVE_TRAIN_SITE";
            snprintf(buf, sizeof buf, ";VQSLOD=%.4f", d->lod);
            out += buf;
            out += ";culprit=";
            out += d->culprit < 0 ? "NULL" : annotations[(size_t)d->culprit];
            out += '\n';
            // Offsets are cumulative within the part: lines of 50 and 52 bytes give 50 and 102.
            lineEnds.push_back((uint32_t)out.size());
        }
    };
    const int n = (int)list.size();
    // -2 means that no contig has been begun, so the first record does not try to finish one.
    int previous = -2;
    // A batch holds up to 4096 * 64 = 262144 records, which bounds the text kept in memory. 300000
    // records make one full batch and one of 37856, the latter in 10 parts.
    for (int first = 0; first < n; first += kLinesPerPart * kPartsPerBatch) {
        const int count = std::min(n - first, kLinesPerPart * kPartsPerBatch);
        // runParts counts from 0 in every batch, so first is added to reach the position in the
        // list.
        runParts(pool, count, kLinesPerPart,
                 [&](int part, int begin, int end) { format(part, first + begin, first + end); });
        // i runs on across the parts, which keeps each line paired with its datum.
        for (int part = 0, i = first; part * kLinesPerPart < count; ++part) {
            const std::string& out = text[(size_t)part];
            uint32_t from = 0;
            for (uint32_t to : ends[(size_t)part]) {
                const VariantDatum* d = static_cast<const VariantDatum*>(list[(size_t)i++]);
                if (d->contig != previous) {
                    if (previous != -2) writer.merge(nullptr, nullptr);  // finishes the contig's index
                    writer.beginContig(contigs[(size_t)d->contig].name);
                    previous = d->contig;
                }
                writer.getOutput()->write(out.data() + from, (int64_t)(to - from));
                // The index takes the zero-based half-open interval, [99, 102) for the record
                // printed as 100 to 102.
                writer.addIndexEntry((uint32_t)d->pos, (uint32_t)(d->pos + d->refLen));
                from = to;
            }
        }
    }
    writer.close();
}

void VarCal::createTranches(const std::vector<Datum*>& list) {
    if (tranchesFile.empty()) return;
    // The defaults are stored in the member, so they stay set after this call.
    if (trancheTargets.empty()) trancheTargets = {100.0, 99.9, 99.0, 90.0};
    static TimerStats* timer = getTimer("vqsr::createTranches");
    ScopedTimer t(timer);
    std::vector<Tranche*> tranches = computeTranches(list, trancheTargets, varTypeMask, ctx->coop);
    try {
        writeTranchesFile(tranches, tranchesFile);
    } catch (...) {
        // The tranches are owned by this method, so they are freed on the failing path as well as
        // on the normal one.
        for (Tranche* tr : tranches) delete tr;
        throw;
    }
    for (Tranche* tr : tranches) delete tr;
}

// For each pair of annotations, writes the labelled sample points and a grid of model scores over
// their range. The models work in normalised units and the file is in input units, so the order of
// the conversions matters throughout.
void VarCal::writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel* good, GaussianMixtureModel* bad) {
    const int n = (int)annotations.size();
    const int s = plotSimuSteps;
    // The ranges are taken before the sample is converted, because the grid is built in normalised
    // units.
    std::vector<double> largest((size_t)n, -DBL_MAX), smallest((size_t)n, DBL_MAX);
    for (const Datum* d : sample)
        for (int j = 0; j < n; ++j) {
            largest[(size_t)j] = std::max(largest[(size_t)j], d->x[(size_t)j]);
            smallest[(size_t)j] = std::min(smallest[(size_t)j], d->x[(size_t)j]);
        }
    // Undoes the normalisation: with sigma 2 and mean 10, an x of 1.5 becomes 13. An MQ that went
    // through the logit stays in logit units, hence the logit_MQ label below.
    auto toInput = [&](Datum& d) {
        for (int j = 0; j < n; ++j)
            d.x[(size_t)j] = d.x[(size_t)j] * annotationSigmas[(size_t)j] + annotationMeans[(size_t)j];
    };
    for (Datum* d : sample) toInput(*d);
    // s steps need s + 1 points to include both ends, so the default of 60 gives 61 per axis and
    // 3721 grid points.
    const long side = s >= 0 ? (long)s + 1 : 0;
    std::vector<VariantDatum> grid((size_t)(side * side));
    for (VariantDatum& g : grid) g.resize(n);
    std::vector<Datum*> gridList;
    for (VariantDatum& g : grid) gridList.push_back(&g);
    std::vector<std::string> labels(annotations);
    if (params.max_mq > 0)
        for (std::string& l : labels)
            if (strcasecmp(l.c_str(), "MQ") == 0) l = "logit_MQ";

    IOHandle* f = openOutputText(plotFile);
    try {
        for (int i = 0; i < n; ++i)
            for (int k = i + 1; k < n; ++k) {
                if (!sample.empty() && side > 0) {
                    // A range of -3 to 3 in 60 steps moves by 0.1, and the last point falls on the
                    // largest value.
                    const double stepI = (largest[(size_t)i] - smallest[(size_t)i]) / s;
                    const double stepK = (largest[(size_t)k] - smallest[(size_t)k]) / s;
                    for (long a = 0; a < side; ++a)
                        for (long b = 0; b < side; ++b) {
                            VariantDatum& g = grid[(size_t)(a * side + b)];
                            // The grid is shared by all pairs and is left scored and in input
                            // units by the previous one, so every field used is set again. Only
                            // the two plotted annotations are marked present.
                            g.prior = 0;
                            std::fill(g.x.begin(), g.x.end(), 0.0);
                            std::fill(g.missingBits.begin(), g.missingBits.end(), true);
                            g.missingBits[(size_t)i] = false;
                            g.missingBits[(size_t)k] = false;
                            g.x[(size_t)i] = (double)a * stepI + smallest[(size_t)i];
                            g.x[(size_t)k] = (double)b * stepK + smallest[(size_t)k];
                        }
                    // Same sequence and flags as in recalibrate: the good model first with false,
                    // then the bad model with true.
                    good->evaluateData(gridList, false);
                    bad->evaluateData(gridList, true);
                    for (VariantDatum& g : grid) toInput(g);
                }
                IOHandle::printf(f, "#%s_vqsr_data_%d_%d\n", varTypeText.c_str(), i, k);
                IOHandle::printf(f, "%s,%s,outcome,training,known\n", labels[(size_t)i].c_str(),
                                 labels[(size_t)k].c_str());
                for (const Datum* p : sample) {
                    const VariantDatum* d = static_cast<const VariantDatum*>(p);
                    // Unlabelled data print no row, yet they did widen the ranges that the grid
                    // covers.
                    if (!d->training && !d->bad) continue;
                    // A NaN lod counts as outcome 1. In the training column below, bad wins over
                    // training, so a datum that is both prints -1.
                    const int outcome = (d->lod >= params.bad_lod_thresh || std::isnan(d->lod)) ? 1 : -1;
                    IOHandle::printf(f, "%.4f,%.4f,%d,%d,%d\n", d->x[(size_t)i], d->x[(size_t)k], outcome,
                                     d->bad ? -1 : 1, d->known ? 1 : -1);
                }
                IOHandle::printf(f, "#%s_vqsr_simu_%d_%d\n", varTypeText.c_str(), i, k);
                IOHandle::printf(f, "%s,%s,lod\n", labels[(size_t)i].c_str(), labels[(size_t)k].c_str());
                if (!sample.empty())
                    for (const VariantDatum& g : grid) {
                        // Scores are held to -4..4, so 6.3 prints as 4 and -9 as -4; NaN also
                        // prints as 4.
                        const double lod = std::isnan(g.lod) ? 4 : std::max(-4.0, std::min(4.0, g.lod));
                        IOHandle::printf(f, "%.4f,%.4f,%.4f\n", g.x[(size_t)i], g.x[(size_t)k], lod);
                    }
            }
    } catch (...) {
        // The result of this close is ignored so that the first error is the one reported; the
        // normal path goes through closeOutputText, which does check it.
        f->close();
        delete f;
        throw;
    }
    closeOutputText(f, name, plotFile);
}
