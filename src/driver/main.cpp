#include <malloc.h>

#include "base/CrashHandler.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    installCrashHandlers();
    // Reads are allocated and freed by the million, in every walker: freed memory stays in the heap for the next
    // ones instead of going back to the system (and being fetched again) after each piece.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    return driverMain(argc, argv);
}
