#pragma once
// Copies into large arrays that are filled once and not read back soon (a batch of decoded events): on
// x86-64 the aligned middle of each copy goes through non-temporal stores, which write whole cache lines
// to memory without first reading them in, nor push the data being decoded out of the caches. Writing
// such an array is then about half the memory traffic. Elsewhere it is a plain copy.
#include <cstddef>
#include <span>

namespace velk {

// In 32-byte stores where the processor has them (chosen once), 16-byte ones otherwise.
void streaming_copy_bytes(void *to, const void *from, std::size_t bytes) noexcept;

template <class T> void streaming_copy(T *to, std::span<const T> from) {
    streaming_copy_bytes(to, from.data(), from.size_bytes());
}

// Makes this thread's streaming copies visible to other threads as ordinary stores are: to be called
// before the thread hands its work over (non-temporal stores are not ordered with the others).
void streaming_copies_done() noexcept;

} // namespace velk
