#pragma once
// The memory that a changing set of slices keeps alive: every buffer any of them lies in, counted once
// and whole, however little of it the slices cover. What a holder of events bounds, so that its bound is
// a bound on memory rather than on the bytes of the events.
#include "common/byte_slice.hpp"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace velk {

class PinnedMemory {
  public:
    // The memory held once `slice` is added too.
    std::uint64_t with(const ByteSlice &slice) const {
        return bytes_ + (holders_.count(slice.source()) ? 0 : slice.source_capacity());
    }
    void add(const ByteSlice &slice) {
        if (!slice.source()) return;
        if (slice.source() == last_) {
            ++*last_holders_;
            return;
        }
        auto [entry, fresh] = holders_.try_emplace(slice.source(), 0);
        if (fresh) bytes_ += slice.source_capacity();
        ++entry->second;
        last_ = slice.source();
        last_holders_ = &entry->second; // stays valid until that entry is erased
    }
    void remove(const ByteSlice &slice) {
        if (!slice.source()) return;
        auto entry = holders_.find(slice.source());
        if (entry == holders_.end() || --entry->second > 0) return;
        bytes_ -= slice.source_capacity();
        if (last_ == entry->first) last_ = nullptr;
        holders_.erase(entry);
    }
    std::uint64_t bytes() const { return bytes_; }

  private:
    std::unordered_map<const void *, std::size_t> holders_; // buffer -> slices held in it
    std::uint64_t bytes_ = 0;
    // The buffer added to last: events come in runs from one buffer, so most additions skip the look-up.
    const void *last_ = nullptr;
    std::size_t *last_holders_ = nullptr;
};

} // namespace velk
