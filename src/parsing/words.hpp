#pragma once
// Raw events are read as big-endian 16-bit words, in place: a decoder that looks at every word of every
// event of a large batch should not copy each event first.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace velk {

inline std::uint16_t big_endian_word(const std::uint8_t *at) {
    std::uint16_t word;
    std::memcpy(&word, at, 2);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap16(word);
    return word;
}

// The whole words of a byte span (an odd last byte is not one); sub-views share the bytes.
class Words {
  public:
    class Iterator {
      public:
        explicit Iterator(const std::uint8_t *at) : at_(at) {}
        std::uint16_t operator*() const { return big_endian_word(at_); }
        Iterator &operator++() {
            at_ += 2;
            return *this;
        }
        bool operator==(const Iterator &) const = default;

      private:
        const std::uint8_t *at_;
    };

    explicit Words(std::span<const std::uint8_t> raw) : bytes_(raw.data()), size_(raw.size() / 2) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::uint16_t operator[](std::size_t i) const { return big_endian_word(bytes_ + 2 * i); }
    // Words [offset, offset + count), or [offset, size()) without a count; the caller keeps them in range.
    Words subspan(std::size_t offset, std::size_t count) const { return Words(bytes_ + 2 * offset, count); }
    Words subspan(std::size_t offset) const { return Words(bytes_ + 2 * offset, size_ - offset); }
    Words first(std::size_t count) const { return Words(bytes_, count); }
    Iterator begin() const { return Iterator(bytes_); }
    // The position of the first word at or after `from` equal to `word`, or size() when there is none;
    // a scan of whole vectors of words at a time (the stop words that cut events into pieces), inlined
    // into the decoders built for vectors.
    std::size_t find(std::uint16_t word, std::size_t from = 0) const;
    Iterator end() const { return Iterator(bytes_ + 2 * size_); }

  private:
    Words(const std::uint8_t *bytes, std::size_t size) : bytes_(bytes), size_(size) {}

    const std::uint8_t *bytes_;
    std::size_t size_;
};

inline std::size_t Words::find(std::uint16_t word, std::size_t from) const {
    // The word as it lies in memory, so that the words need no swapping to be compared.
    std::uint16_t stored;
    const std::uint8_t big_endian[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    std::memcpy(&stored, big_endian, 2);
    constexpr std::size_t stride = 32;
    std::size_t i = from;
    for (; i + stride <= size_; i += stride) {
        const std::uint8_t *block = bytes_ + 2 * i;
        unsigned hits = 0; // a count rather than a flag: a sum of comparisons runs on vectors
        for (std::size_t k = 0; k < stride; ++k) {
            std::uint16_t value;
            std::memcpy(&value, block + 2 * k, 2);
            hits += value == stored;
        }
        if (hits != 0) break;
    }
    for (; i < size_; ++i) {
        std::uint16_t value;
        std::memcpy(&value, bytes_ + 2 * i, 2);
        if (value == stored) return i;
    }
    return size_;
}

} // namespace velk
