// k-modes clustering of a window's reads by their allele codes (-1: no information at that event).
#pragma once

#include <vector>

namespace PHASER {

using AlleleRows = std::vector<std::vector<int>>;

// Each centre becomes the most frequent code (0-3, lowest wins ties) of its members at every event.
void updateCenters(const AlleleRows& reads, AlleleRows& centers, const std::vector<int>& assign);
// Every read to its unique nearest centre by mismatches (-1 on a tie); dist the mismatch count.
void assignClusters(const AlleleRows& reads, const AlleleRows& centers, std::vector<int>& assign,
                    std::vector<int>& dist);
void nearestCenter(const std::vector<int>& read, const AlleleRows& centers, int& assign, int& dist);
// Grows centres from the farthest read up to maxC, refining each time, then drops centres holding fewer
// than a tenth of the assigned reads.
void clusterReads(int maxC, int maxIter, const AlleleRows& reads, AlleleRows& centers, std::vector<int>& assign,
                  std::vector<int>& dist);

}  // namespace PHASER
