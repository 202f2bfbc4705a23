#include "cloth/cloth.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace Brova {

int Cloth::get_particle_id(int row, int col) const {
    if (row < 0 || col < 0 || row >= rows || col >= cols) {
        throw std::out_of_range("grid position (" + std::to_string(row) + ", " +
                                std::to_string(col) + ") outside the cloth's " +
                                std::to_string(rows) + " x " + std::to_string(cols) + " grid");
    }
    const std::size_t k = static_cast<std::size_t>(row) * cols + col;
    if (k >= particle_indices.size()) {
        throw std::out_of_range("grid position outside the cloth's particle list");
    }
    return particle_indices[k];
}

bool Cloth::is_closed() const {
    std::map<std::pair<int, int>, int> edge_uses;
    for (const Triangle& t : triangles) {
        const int corners[3] = {t.a, t.b, t.c};
        for (int e = 0; e < 3; ++e) {
            const int u = corners[e];
            const int v = corners[(e + 1) % 3];
            ++edge_uses[{std::min(u, v), std::max(u, v)}];
        }
    }
    return std::all_of(edge_uses.begin(), edge_uses.end(),
                       [](const auto& entry) { return entry.second == 2; });
}

}  // namespace Brova
