// Modules: the small shared libraries built beside the program that hold what only a few runs need (the
// random-forest library, HDF5), so that a run that does not use them never maps those libraries.
//
// A module is opened at its first use, looked for beside the running program (/proc/self/exe), then in the
// build tree the program was made in (where the test programs, built in a folder of their own, find them). Each module
// exports one C function, `<name>_api(int version)`, which returns its table of C functions for that interface
// version (null for a version it does not speak). Opened modules stay loaded until exit.
// Thread-safe; errors are returned as text, never thrown.
#pragma once

#include <string>

namespace module {

// The table of the module file `fileName` (e.g. "libtessarin_forest.so") for `version`, or null with the reason
// in *error ("Failed to load module libtessarin_forest.so: ...").
const void* open(const char* fileName, const char* apiSymbol, int version, std::string* error);

// Whether a shared library whose file name contains `part` is mapped in this process.
bool mapped(const char* part);

}  // namespace module
