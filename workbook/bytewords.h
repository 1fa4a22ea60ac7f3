// Looking at a text eight bytes at a time: each word is tested for several kinds of byte at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bytewords {

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;     // 0x01 in every byte
inline constexpr std::uint64_t kHighBits = 0x8080808080808080u; // the top bit of every byte

// Hands the bytes of [data, data + size) to `take` as little-endian words of eight. Of a text of eight bytes or more,
// the last eight are handed again, which covers the tail whatever its length; a shorter text is handed as one word
// padded with `padding`, which must be a byte that `take` lets pass.
template <typename Take> void forEachWord(const char *data, std::size_t size, unsigned char padding, Take &&take) {
    std::uint64_t word;
    if (size >= 8) {
        for (std::size_t i = 0; i + 8 <= size; i += 8) {
            std::memcpy(&word, data + i, sizeof word);
            take(word);
        }
        std::memcpy(&word, data + size - 8, sizeof word);
        take(word);
        return;
    }
    word = kOnes * padding;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned shift = 8 * static_cast<unsigned>(i);
        word = (word & ~(std::uint64_t(0xFF) << shift)) | (std::uint64_t(static_cast<unsigned char>(data[i])) << shift);
    }
    take(word);
}

} // namespace bytewords
