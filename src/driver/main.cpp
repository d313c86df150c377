#include "base/CrashHandler.h"
#include "driver/driver.h"

int main(int argc, char** argv) {
    installCrashHandlers();
    return driverMain(argc, argv);
}
