/*
 * Sets up the process in three steps, then exits with the status driverMain returns.
 */
#include "base/CrashHandler.h"
#include "base/MallocSettings.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    restartWithHugePageHeap(argc, argv);
    installCrashHandlers();
    applyMallocSettings();
    return driverMain(argc, argv, /*endsProcess=*/true);
}
