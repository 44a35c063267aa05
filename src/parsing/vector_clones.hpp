#pragma once
// Decoders spend most of their time in loops over the words of an event: built twice on x86-64, for AVX2
// and for any processor (the copy is chosen once, when the library loads), with the small loops they
// call inlined, so that swaps, masks and conversions run on whole vectors of words.
#if defined(__x86_64__)
#define VELK_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELK_VECTOR_CLONES
#endif
