// Names and directories of a run's temporary files. Every traversal has one temporary directory; files in it
// get unique names from mkstemps, so nothing is ever written under a guessable name. Thread-safe (no state).
#pragma once

#include <string>

// A new, empty, uniquely named file in dir, named after the last component of file with its last slen
// characters (the suffix) kept at the end: dir/<base without suffix>_XXXXXX<suffix>, of which at most the last
// 40 characters before the suffix are kept, so long output names make no over-long names. An empty dir returns
// file unchanged and creates nothing. A file that cannot be created throws RuntimeError naming the path and
// the reason.
std::string makeTempFile(const std::string& dir, const std::string& file, int slen);

// The run's temporary directory: the configured one (--temp_dir), else TESSARIN_TMPDIR, else TMPDIR, else
// /tmp; then "/job" and the process id.
std::string runTempDir(const std::string& configured);

// Creates the directory (0755; one that exists already is fine). On failure fills *error with
// "Failed to create temporary directory %s: %s\n" and returns false.
bool createTempDir(const std::string& path, std::string* error);
