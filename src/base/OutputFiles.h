// OutputFiles: what a run writes appears whole or not at all, and never takes the place of what it reads.
//
// Staging. While a run stages its outputs (beginRun, called by the driver before any output is opened), every
// local file opened for writing through IOHandle (mode "w") outside the run's temporary directory is written
// under a temporary name in its own directory (".tessarin-XXXXXX": the name's length does not grow with the
// target's) and renamed over its target only by commit(), in the order the files were first opened: a data file
// before the index written after it. A run that fails, is interrupted or crashes discards its staged files, so
// an existing output and its index stay as they were. Every writer built on IOHandle gets this without doing
// anything: BAM files and their .bai, VCF files and their .tbi/.idx, tables and metrics files. A writer that
// removes its file after a failed write calls removeOutput (never unlink on the target, which would delete the
// old output). Files written under a name of the writer's own choosing that it renames itself (mode "wp") are
// written in place.
// Targets that are not regular files ("-", /dev/null, /dev/stdout, pipes) are written in place and get no index
// (wantsIndex). A target reached through a symbolic link is replaced where the link points, so the link stays.
// Without a run (tools, unit tests) files are written in place.
//
// Inputs. The files a run reads (inputs, their indexes, the reference and its .fai, interval files, algo
// inputs) are registered with addInput; local files that IOHandle opens for reading during the run are noted
// too. An output whose target is one of them (same device and inode, whatever its spelling) is refused when it
// is staged and again before commit renames anything.
//
// Clean-up. The run's temporary directory (setTempDir) and the staged files are removed on every exit:
// endRun on the normal paths, and a clean-up that uses async-signal-safe calls only on quick_exit, exit,
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and the crash signals (installCleanupHandlers, once per process).
// Threading: every function may be called from any thread.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace OutputFiles {

// Starts staging for a run whose temporary directory is tempDir (files under it are never staged); forgets
// whatever an earlier run of the process left.
void beginRun(const std::string& tempDir);
// Ends the run: discards what was not committed, removes the temporary directory given to setTempDir, stops
// staging. Safe to call more than once.
void endRun();
bool staging();
// True once the exit clean-up has begun: a thread that fails meanwhile (its files are being removed under it)
// must leave the ending to the thread that cleans up.
bool aborting();

// The temporary directory that endRun and the exit clean-up remove with its content. created: the run made
// it (a directory that existed before is only removed when the run leaves it empty).
void setTempDir(const std::string& path, bool created);
// Removes the temporary directory now (after a successful run).
void removeTempDir();
// Removes the temporary directory now if it is empty, while the run may still be at work on other things
// (nothing creates files in it any more); false when it stays, for removeTempDir or the exit clean-up.
bool removeEmptyTempDir();

// A file the run reads. A path that does not exist is ignored.
void addInput(const std::string& path);
// Notes a local file opened for reading as descriptor fd (called by the local file handle) while staging.
void noteRead(int fd, const char* path);
// The registered input that is the same file as path (device and inode, links followed), or "".
std::string inputOf(const std::string& path);

// The name under which a file for path is to be written (called by the local file handle for mode "w"):
// path itself when nothing is staged, else a new empty file in path's directory. Empty with errno set when the
// target is an input (EEXIST, after a message on the standard error stream naming both) or the temporary file
// cannot be made.
std::string writePath(const std::string& path);
// Opens a final output for stdio writing (mode "w" or "wb") under the name writePath gives; null with errno set
// when the target is an input or cannot be made. A writer that fails afterwards calls removeOutput(path).
FILE* openOutput(const std::string& path, const char* mode);
// Where the data now written for path lies: its staged file while it is staged, else path (an index that
// records its data file's size and time reads them there).
std::string currentPath(const std::string& path);
// The targets of the files staged so far with the number of times each was opened for writing: the driver
// compares it before and after building each algo to learn what the algo opened.
std::map<std::string, int> stagedOpens();
// False for outputs that get no index: "-" and existing targets that are not regular files.
bool wantsIndex(const std::string& path);
// Removes a failed output: its staged file when it is staged (the target stays as it was); without a run, the
// file. While a run stages, a target that was not staged is left alone.
void removeOutput(const std::string& path);

// Renames every staged file over its target, in order. 0 on success; 1 with *error set when a target turned
// out to be an input (nothing is renamed then, everything is discarded); 2 when a rename failed (the rest is
// discarded).
int commit(std::string* error);

// Identity of a path for comparisons: "dev:ino" of the file (links followed) when it exists, else the absolute
// path made from its directory's real path and its last component.
std::string identity(const std::string& path);

// Installs the exit and signal clean-up (idempotent).
void installCleanupHandlers();
// The async-signal-safe clean-up itself (also called by the crash handler).
void emergencyCleanup();

}  // namespace OutputFiles
