/*
 * Keeps the registered backend in a function-local atomic, so registering from another unit's
 * static initialiser needs no particular initialisation order.
 */
#include "driver/ReadInputs.h"

#include <atomic>

namespace {
std::atomic<ReadInputBackend*>& slot() {
    static std::atomic<ReadInputBackend*> backend{nullptr};
    return backend;
}
}  // namespace

ReadInputBackend* readInputBackend() { return slot().load(std::memory_order_acquire); }

ReadInputBackend* setReadInputBackend(ReadInputBackend* backend) {
    return slot().exchange(backend, std::memory_order_acq_rel);
}
