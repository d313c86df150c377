// Merger: brings the finished pieces' results back together in genome order.
//
// It runs on a thread of its own for the whole traversal, takes the filed pieces from the Sharder strictly in
// merge order, hands each non-null result to its algo's merge (which takes it over), and after each piece returns
// the piece's memory to the Sharder so that held-back walkers may resume.
//
// Ownership: the Sharder and the algos are main's; results pass from the Sharder to the algos. Threading: merge
// runs on the merger thread only, one piece at a time, while walkers work on later pieces. Errors: an exception
// from a merge ends the process through mergerThreadMain.
#pragma once

#include <vector>

#include "algo/algo.h"

class Sharder;

class Merger {
public:
    Merger(Sharder* sharder, std::vector<Algo*> algos);
    // Returns when the Sharder reports the end of the traversal.
    void run();

private:
    Sharder* sharder_;
    std::vector<Algo*> algos_;
};

// Body of the merger thread: raises the thread's task priority, then runs the merger; an exception escaping it
// is printed and ends the process with status 255.
void mergerThreadMain(Merger* merger);
