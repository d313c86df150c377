// Crash handlers, installed first thing in main.
//
// SIGABRT, SIGBUS, SIGILL, SIGFPE and SIGSEGV print the signal and a backtrace of the faulting thread to the
// standard error stream (async-signal-safe writes only), remove the run's staged outputs and temporary
// directory (OutputFiles::emergencyCleanup), then re-raise the signal with its default action so the
// exit status and core dump stay those of the signal. The handlers run on an alternate stack on the installing
// thread, so a stack overflow there is still reported.
// The terminate handler prints the text of the exception in flight (an Exception or any std::exception) and ends
// the process with status 255; a terminate without an exception prints a note and aborts (with a backtrace).
#pragma once

void installCrashHandlers();
