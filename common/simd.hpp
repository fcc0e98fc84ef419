// GEOMODES_X86_SIMD: 1 where the x86-64 vector forms are compiled (SSE2
// always, AVX2 and AVX-512 behind runtime dispatch), 0 elsewhere or when
// GEOMODES_PORTABLE_ONLY is defined. The portable forms give the same bits
// for the single-precision routines; they must build on their own.
#ifndef GEOMODES_COMMON_SIMD_HPP
#define GEOMODES_COMMON_SIMD_HPP

#if defined(__x86_64__) && !defined(GEOMODES_PORTABLE_ONLY)
#define GEOMODES_X86_SIMD 1
#else
#define GEOMODES_X86_SIMD 0
#endif

#endif
