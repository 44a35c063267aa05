#pragma once
// Copies into large arrays that are filled once and not read back soon (a batch of decoded events): on
// x86-64 the aligned middle of each copy goes through non-temporal stores, which write whole cache lines
// to memory without first reading them in, nor push the data being decoded out of the caches. Writing
// such an array is then about half the memory traffic. Elsewhere it is a plain copy.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk {

template <class T> void streaming_copy(T *to, std::span<const T> from) {
    auto *out = reinterpret_cast<std::uint8_t *>(to);
    const auto *in = reinterpret_cast<const std::uint8_t *>(from.data());
    std::size_t bytes = from.size_bytes();
#if defined(__SSE2__)
    const std::size_t head = (16 - reinterpret_cast<std::uintptr_t>(out) % 16) % 16;
    if (bytes >= head + 16) {
        std::memcpy(out, in, head);
        out += head, in += head, bytes -= head;
        for (; bytes >= 16; out += 16, in += 16, bytes -= 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
            _mm_stream_si128(reinterpret_cast<__m128i *>(out), block);
        }
    }
#endif
    if (bytes > 0) std::memcpy(out, in, bytes);
}

// Makes this thread's streaming copies visible to other threads as ordinary stores are: to be called
// before the thread hands its work over (non-temporal stores are not ordered with the others).
inline void streaming_copies_done() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

} // namespace velk
