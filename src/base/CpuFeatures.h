// Instruction-set features of the processor, for the code that picks a vector path at run time.
//
// On x86-64 with the GNU C library they are read from what the library found when it loaded the program: no
// CPUID instruction of its own, and nothing that runs before main. (The compiler's __builtin_cpu_supports links a
// start-up routine that asks the processor again, feature leaf by feature leaf; on a virtual machine each of
// those instructions traps to the host, some tenth of a millisecond at every start.)
#pragma once

#if defined(__x86_64__) && defined(__GLIBC__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>

inline bool cpuHasSsse3() { return CPU_FEATURE_ACTIVE(SSSE3); }
inline bool cpuHasAvx() { return CPU_FEATURE_ACTIVE(AVX); }
inline bool cpuHasAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool cpuHasAvx512fVlDq()
{
    return CPU_FEATURE_ACTIVE(AVX512F) && CPU_FEATURE_ACTIVE(AVX512VL) && CPU_FEATURE_ACTIVE(AVX512DQ);
}
#elif defined(__x86_64__) || defined(__i386__)
inline bool cpuHasSsse3() { return __builtin_cpu_supports("ssse3"); }
inline bool cpuHasAvx() { return __builtin_cpu_supports("avx"); }
inline bool cpuHasAvx2() { return __builtin_cpu_supports("avx2"); }
inline bool cpuHasAvx512fVlDq()
{
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512dq");
}
#else
inline bool cpuHasSsse3() { return false; }
inline bool cpuHasAvx() { return false; }
inline bool cpuHasAvx2() { return false; }
inline bool cpuHasAvx512fVlDq() { return false; }
#endif
