// Process information: memory use, wall-clock time, the system description of the run banner and the CPU
// features that select vector kernels at run time.
// Every function is thread-safe; the system text and the CPU features are computed once per process.
#pragma once

// Peak resident memory of the process in bytes (getrusage maximum resident set size, reported in KiB, x 1024).
long getPeakMemory();
// Current resident memory in bytes (/proc/self/statm resident pages x page size); 0 when it cannot be read.
long getCurrentMemory();
// Lets go of the resident pages of the read-only mappings of the program and its shared libraries (code and
// constant data), and returns how many bytes were resident there. Start-up runs through code of every part of
// the program (the registrations, the option tables, the loader's relocations) that the run itself may never use
// again, and each page it touches brings its neighbours in with it; after this, only what the run goes on to use
// is resident again, read back from the files' cached pages. Mappings that hold pages of their own (written since
// they were mapped) are left alone.
long releaseStartupPages();
// Wall-clock time of day in seconds (gettimeofday seconds and microseconds as one number).
double getWallTime();

// The system description, built once: "os version: <sysname> <release>\n" followed by the lines
// "cpu vendor: ...\n", "cpu signature: ...\n" and "cpu features: ...\n" (the CPU identification words in
// hexadecimal). Null when neither the system nor the CPU could be identified. The text lives for the process.
const char* getSystemInfo();

// CPU features usable by this process (for AVX and AVX2 the operating system must also save the YMM state).
bool cpuHasSSE41();
bool cpuHasAVX();
bool cpuHasAVX2();
bool cpuHasPCLMUL();
