#include <cstdio>
#include <cstring>

#include "base/Exception.h"

static void usage(const char* prog) {
    fprintf(stderr, "Usage: %s [options] --algo <algo_name> [algo_options]\n", prog);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(argv[0]);
            return 0;
        }
    }
    usage(argv[0]);
    return 1;
}
