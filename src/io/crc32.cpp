/*
 * Computes a checksum over a whole buffer in one call, folding in one byte per step through a
 * table of 256 precomputed remainders.
 */
#include "io/crc32.h"

#include <array>

namespace Brova {

namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320u;

// Byte-at-a-time lookup table, built once on first use (thread-safe static initialisation).
const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            // Each pass shifts out one low bit. For n = 128 seven plain shifts leave 1, and the
            // eighth yields the polynomial itself.
            for (int bit = 0; bit < 8; ++bit) {
                c = (c & 1u) ? (kReflectedPolynomial ^ (c >> 1)) : (c >> 1);
            }
            t[n] = c;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    const auto& table = crc_table();
    // With size 0 the loop is skipped, `data` is never read and the two complements cancel to 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc = table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace Brova
