#pragma once

#include <cstdint>

namespace Brova {

// Three global particle indices. Triangles shape cloths and volume constraints.
struct Triangle {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t c = 0;
};

// A triangle that catches the wind (one per cloth triangle, same corners).
struct AeroFace {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t c = 0;
};

}  // namespace Brova
