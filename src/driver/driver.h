// The driver run: from the command line to the exit status.
//
// driverMain splits the command line into the driver options and the algo groups, answers help, opens the
// reference and the inputs, builds the algos through the registry, starts the worker threads, runs the
// traversal (Sharder, one Walker per worker, the Merger thread), closes the algos and prints statistics and
// timers. It owns every object of the run; nothing outlives it but, in a process that ends with the run, memory
// left to the exit.
//
// Files: before any output is opened, an output that is an input or another output ends the run with status 1.
// Outputs are written under temporary names and take their own names only when the run succeeds; the staged
// files and the run's temporary directory are removed on every other exit, signals included (base/OutputFiles.h).
// Status: 0 after a run, the usage or help; 1 for command-line and set-up errors (after their message). An
// exception that escapes the run (or a walker, the merger, a worker) prints its text and ends the process at
// once with status 255. Runs on the main thread; one run at a time per process (getopt state, the run flag).
#pragma once

// The whole run; returns the process status (the 255 endings never return). endsProcess: the caller ends the
// process once it returns (main does). Then, after the outputs are committed, the memory frees still under way
// stop and leave the rest to the exit (leaveHeapFreesToExit; not under a sanitizer); an in-process caller that
// goes on (a test) passes false and gets everything freed.
int driverMain(int argc, char** argv, bool endsProcess = false);
