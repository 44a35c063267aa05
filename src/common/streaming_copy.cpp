/*
 * Each copy runs through one function pointer, set during static initialization to the 32-byte or
 * the 16-byte version. The stores it makes are weakly ordered, so a thread ends its run of copies
 * with the fence before it signals others.
 */
#include "common/streaming_copy.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velk {
namespace {

#if defined(__x86_64__)
// The bytes up to the first vector-aligned place of `out` and the tail are copied plainly; the middle in
// whole aligned vectors of non-temporal stores.
std::size_t unaligned_head(const std::uint8_t *out, std::size_t width) {
    // The outer remainder turns a full width into 0: at width 32, an address 8 past a boundary
    // gives 24, an aligned one 0.
    return (width - reinterpret_cast<std::uintptr_t>(out) % width) % width;
}

__attribute__((target("avx2"))) void copy_wide(std::uint8_t *out, const std::uint8_t *in, std::size_t bytes) {
    // Short copies that would not fill one aligned vector skip to the plain copy below.
    if (const std::size_t head = unaligned_head(out, 32); bytes >= head + 32) {
        std::memcpy(out, in, head);
        out += head, in += head, bytes -= head;
        for (; bytes >= 32; out += 32, in += 32, bytes -= 32) {
            // The streaming store faults on an unaligned destination, hence the head; the source
            // may have any alignment.
            _mm256_stream_si256(reinterpret_cast<__m256i *>(out), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in)));
        }
    }
    if (bytes > 0) std::memcpy(out, in, bytes);
}

// Needs no target attribute, as SSE2 belongs to every x86-64 processor.
void copy_narrow(std::uint8_t *out, const std::uint8_t *in, std::size_t bytes) {
    if (const std::size_t head = unaligned_head(out, 16); bytes >= head + 16) {
        std::memcpy(out, in, head);
        out += head, in += head, bytes -= head;
        for (; bytes >= 16; out += 16, in += 16, bytes -= 16) {
            _mm_stream_si128(reinterpret_cast<__m128i *>(out), _mm_loadu_si128(reinterpret_cast<const __m128i *>(in)));
        }
    }
    if (bytes > 0) std::memcpy(out, in, bytes);
}

const auto copy_chosen = [] {
    __builtin_cpu_init(); // before main, the processor's features are read here first
    return __builtin_cpu_supports("avx2") ? &copy_wide : &copy_narrow;
}();
#endif

} // namespace

void streaming_copy_bytes(void *to, const void *from, std::size_t bytes) noexcept {
#if defined(__x86_64__)
    copy_chosen(static_cast<std::uint8_t *>(to), static_cast<const std::uint8_t *>(from), bytes);
#else
    if (bytes > 0) std::memcpy(to, from, bytes);
#endif
}

void streaming_copies_done() noexcept {
#if defined(__x86_64__)
    // Orders this thread's earlier streaming stores before its later stores, such as a ready flag.
    _mm_sfence();
#endif
}

} // namespace velk
