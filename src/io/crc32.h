#pragma once

#include <cstddef>
#include <cstdint>

namespace Brova {

// CRC-32 as used by zlib and IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final complement). crc32("123456789") == 0xCBF43926.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace Brova
