// The local assembly of one Haplotyper region task: the reference and given-allele haplotypes of the padded
// window, the k-mer and feature-graph assemblers as the assembly mode and the region's depth choose them, the
// trimming of the haplotypes to the stretch that holds their events, the assembly histograms and the debug
// trace for the regions named by dbgloc.
//
// Haplotyper::Engine::assembleTask is assembleRegion. It touches only its task (and, under their process-wide
// mutexes, the debug output and the task's histograms), so tasks of one engine run on pool threads at once. The
// haplotypes it leaves in the task are owned by the task. Assembler failures are raised to the caller, except a
// failure of the multi-k assembler, which is logged and replaced by the sequence-graph assembler.
#pragma once

#include <memory>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcall/Haplotyper.h"

namespace hapasm {

// Which assemblers run for a region without given alleles.
struct AssemblerChoice {
    bool kmer = false;
    bool featureGraph = false;
    bool featureGraphWhenSingle = false;   // also the feature graph when the k-mer assembly found no variation
};

// mode: the assembly mode without the multi-k bit; depth: the region's minimum depth.
AssemblerChoice chooseAssemblers(int mode, int depth, int resampleDepth);

// The given alleles of a task as haplotypes of the padded window (bases in one buffer) and as trimmer events.
// Alleles whose reference end lies past the window are left out; an allele without alternative bases gives
// only a deletion event on the reference haplotype.
struct GivenAlleles {
    std::vector<char> buffer;
    std::vector<std::unique_ptr<Haplotype>> haplotypes;
    std::vector<const Haplotype*> forced;
    std::vector<Event> events;

    void build(const Haplotyper::VarMap& given, const Haplotype& ref, const Interval& padded);
};

// Assembles the task: state 1, then haplotypes (length ascending, then bases), trimmed and trimmedPadded.
void assembleRegion(Haplotyper::AssemblyTask* task);

// Assembly trace: "haplotype after assembleReads:N" and each haplotype of the set, in haplotype order, with its
// events against ref.
void traceAssembledHaplotypes(FILE* trace, const Haplotype& ref, const AssemblyResultSet& set);

}  // namespace hapasm
