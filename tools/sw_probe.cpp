// sw_probe: runs the Smith-Waterman engine of this thread (chosen by swimpl, else by the processor) on pairs
// read from standard input, one result line per alignment.
//
//   sw_probe align --strategy S --params M,X,O,E    lines "ref alt"     -> score offset refEnd altEnd CIGAR
//                                                   (a line "@ S M,X,O,E" switches strategy and parameters)
//   sw_probe batch --strategy S --params M,X,O,E    first line the reference, then lines "alt [splitHint]",
//                                                   aligned through initReference/alignToReference
// S is a strategy name (CLIP_OVERHANGS, GAP_BOTH_ENDS, GAP_LEADING, MATCH_OVERHANGS, LOCAL) or its number.
// Errors (bad swimpl, bad parameters, empty sequences) print a message and exit with status 1.
#include "algo/assembler/SWPairwiseAlignment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace SMITHWATERMAN;

namespace {

int usage() {
    fprintf(stderr,
            "Usage: sw_probe align|batch [--strategy S] [--params M,X,O,E]\n"
            "  align: stdin lines \"ref alt\"; batch: the reference line, then \"alt [splitHint]\" lines\n"
            "  output: score offset refEnd altEnd CIGAR (tab-separated)\n");
    return 1;
}

OVERHANG_STRATEGY parseStrategy(const std::string& s) {
    static const char* names[] = {"CLIP_OVERHANGS", "GAP_BOTH_ENDS", "GAP_LEADING", "MATCH_OVERHANGS", "LOCAL"};
    for (int i = 0; i < 5; i++)
        if (s == names[i] || s == std::to_string(i)) return (OVERHANG_STRATEGY)i;
    throw InvalidArgument("unknown strategy " + s);
}

Parameters parseParams(const std::string& s) {
    int v[4];
    if (sscanf(s.c_str(), "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]) != 4)
        throw InvalidArgument("--params wants M,X,O,E, got " + s);
    return Parameters(v[0], v[1], v[2], v[3]);
}

void print(const SWPairwiseAlignmentResult& r) {
    printf("%d\t%d\t%d\t%d\t%s\n", r.score, r.alignmentOffset, r.refEnd, r.altEnd, r.cigar->toString().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string mode = argv[1];
    try {
        OVERHANG_STRATEGY strategy = CLIP_OVERHANGS;
        Parameters params = kDefaultParameters;
        for (int i = 2; i < argc; i++) {
            const std::string a = argv[i];
            if (a == "--strategy" && i + 1 < argc)
                strategy = parseStrategy(argv[++i]);
            else if (a == "--params" && i + 1 < argc)
                params = parseParams(argv[++i]);
            else
                return usage();
        }
        SWEngine::checkSelection();
        SWPairwiseAlignment sw(strategy);
        auto handleSwitch = [&](const std::string& text) {
            std::istringstream in(text.substr(1));
            std::string s, p;
            in >> s >> p;
            sw.strategy = parseStrategy(s);
            params = parseParams(p);
        };
        Cigar cigar;
        SWPairwiseAlignmentResult result(&cigar);
        std::string line;
        if (mode == "align") {
            while (std::getline(std::cin, line)) {
                if (!line.empty() && line[0] == '@') {
                    handleSwitch(line);
                    continue;
                }
                std::istringstream in(line);
                std::string ref, alt;
                in >> ref >> alt;
                if (ref.empty() && alt.empty()) continue;
                result.reset();
                sw.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params);
                print(result);
            }
        } else if (mode == "batch") {
            std::string ref;
            if (!std::getline(std::cin, ref)) return usage();
            std::vector<std::string> alts;
            std::vector<int> hints;
            size_t maxLen = 0;
            while (std::getline(std::cin, line)) {
                std::istringstream in(line);
                std::string alt;
                int hint = -1;
                in >> alt >> hint;
                if (alt.empty()) continue;
                alts.push_back(alt);
                hints.push_back(hint);
                maxLen = std::max(maxLen, alt.size());
            }
            if (ref.empty()) throw InvalidArgument("ref_len > 0");
            sw.initReference(ref.data(), (int)ref.size(), (int)maxLen, params);
            for (size_t k = 0; k < alts.size(); k++) {
                if (alts[k].empty()) throw InvalidArgument("alt_len > 0");
                result.reset();
                sw.alignToReference(alts[k].data(), (int)alts[k].size(), result, hints[k]);
                print(result);
            }
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "sw_probe: %s\n", e.what());
        return 1;
    }
    return 0;
}
