// HaplotypeInfo: one assembled path as the path searches hand it to the assemblers (bases, log10 score and
// where it sits against the reference window). A plain value record.
#pragma once

#include <string>

struct HaplotypeInfo {
    double score = 0;     // the path's score from the search that produced it
    std::string bases;    // the path's bases
    bool is_ref = false;  // the path is the reference path
    bool is_start = true; // the path starts at the reference window's start
    bool is_end = true;   // the path ends at the reference window's end
};
