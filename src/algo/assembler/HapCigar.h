// CIGARs of assembled haplotypes: the multi-k assembler's two ways of turning its assembled paths
// (HaplotypeInfo records) into Haplotypes with a CIGAR against the region's reference window.
//
// computeCigar aligns every path to the reference: paths that span the window go to one batch alignment; a
// dangling path (one that starts or ends inside the window) is placed on its own by Smith-Waterman, its clipped
// ends kept (re-aligned), rescued or cut, and completed with reference bases to span the window. An optional
// screening against the k-mers of the reads' soft clips decides how leniently dangling paths are placed.
// computeCigarIterative instead places the paths one at a time against the haplotype placed last and carries
// their CIGARs back to the reference by composition, then rebuilds each CIGAR from the bases
// (normalizeHapCigar).
//
// Both add deep copies to the result set and may rewrite or empty the records' bases; nothing else survives a
// call. They use the calling thread's Smith-Waterman engine; one region on one thread. Broken invariants
// (a reference path of another length, an alignment past the window, a result set without exactly the
// reference on entry to computeCigarIterative) raise RuntimeError with the checked condition.
#pragma once

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeInfo.h"

#include <set>
#include <vector>

namespace GRAPH {
class ReadSequenceList;
}

// The hashes (AssemblerBase::getKmerHashs) of every k-mer in the soft-clipped ends of the list's sequences:
// the head clip plus up to k aligned bases, and the tail clip from k bases before the aligned end. debugFlags
// bit 4 prints every window.
void collectSoftClipKmerHashs(const GRAPH::ReadSequenceList& list, int k, std::set<unsigned long>& out,
                              int debugFlags);

// Adds the reference (for the is_ref record) and every placeable record with its CIGAR to out.
//   kmerSize        k of the soft-clip screening
//   keepSoftClips   re-align a dangling record that keeps an unanchored soft clip instead of cutting the clip
//   maxDanglingLen  longest dangling end the screening examines; < 1 turns the screening off
//   minReadSupport  reads (sequences found in that record only) needed to align an unconfirmed record leniently
//   debugFlags      bit 4: verbose lines on stderr
void computeCigar(const GRAPH::ReadSequenceList& list, std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                  const Haplotype& refHaplotype, int kmerSize, bool keepSoftClips, int maxDanglingLen,
                  int minReadSupport, int debugFlags);

// Places the records one at a time (window-spanning ones before dangling ones, best alignment score first),
// each aligned to the haplotypes placed before it. out must hold exactly the reference on entry.
void computeCigarIterative(const std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out,
                           const Haplotype& refHaplotype, int debugFlags);

// Rebuilds hap's CIGAR from a base-by-base comparison with ref along its current CIGAR: equal-length
// difference regions become M, indels sit at the right end of their difference region, differences at either
// end become soft clips (a leading one moves the start). Updates hap's CIGAR, start and end.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap);
