// fetchEarly: a hint that the cache line holding an address is read soon, for loops that walk records lying far
// apart in memory.
//
// The address must lie in an object the caller holds: the compiler takes the call for a read of the byte there
// (the instruction itself never faults and changes no result). GCC's dead-code pass drops some __builtin_prefetch
// calls made from small lambdas and inline functions, whose effect it cannot see; the instruction written here
// stays wherever the call is made.
#pragma once

inline void fetchEarly(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}
