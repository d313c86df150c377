/*
 * Drives the merge thread: run() drains ready pieces from the Sharder, merges each and returns its
 * memory, until takeReady() says the traversal is over.
 */
#include "driver/Merger.h"

#include "base/thread_coop.h"
#include "driver/Sharder.h"
#include "driver/Walker.h"

Merger::Merger(Sharder* sharder, std::vector<Algo*> algos) : sharder_(sharder), algos_(std::move(algos)) {}

void Merger::run() {
    std::vector<Shard> pieces;
    std::vector<std::vector<Algo::Result*>> results;
    while (sharder_->takeReady(pieces, results)) {
        for (size_t p = 0; p < pieces.size(); ++p) {
            int64_t memory = 0;
            std::vector<Algo::Result*>& piece = results[p];
            for (size_t i = 0; i < algos_.size() && i < piece.size(); ++i) {
                Algo::Result* result = piece[i];
                if (!result) continue;
                // The algo takes the result over, so the slot is emptied first and the estimate is
                // read before merge().
                piece[i] = nullptr;
                memory += static_cast<int64_t>(result->memoryEstimate());
                algos_[i]->merge(pieces[p], result);
            }
            // Called even for zero memory, since release() also wakes walkers held by the result
            // count.
            sharder_->release(memory);
        }
    }
}

void mergerThreadMain(Merger* merger) {
    try {
        thread_coop::prioritize();
        merger->run();
    } catch (...) {
        endRunWithCurrentException();
    }
}
