// fetchEarly: a hint that the cache line holding an address is read soon, for loops that walk records lying far
// apart in memory.
//
// The hint never faults (any address may be given, null included) and changes no result. GCC's dead-code pass may
// drop a __builtin_prefetch that sits behind an early return in a small lambda or inline function (the call has no
// effect it can see); the instruction written here stays wherever the call is made.
#pragma once

inline void fetchEarly(const void* p) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
    __builtin_prefetch(p);
#endif
}
