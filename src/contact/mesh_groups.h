#pragma once

// Two small pieces both self-contact passes build their meshes with: per-particle incidence in
// compressed rows, and a union-find whose roots are each set's smallest member (so the sets'
// names do not depend on the order they were joined in).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

namespace Brova {

// Per particle incidence of items (each a list of particles) in compressed rows: item k is
// listed under each of its particles, list[start[i]] .. list[start[i + 1]) for particle i.
template <class Items>
void incidence(std::size_t n, const Items& items, std::vector<std::int32_t>& start,
               std::vector<std::int32_t>& list) {
    start.assign(n + 1, 0);
    for (const auto& item : items) {
        for (const std::int32_t i : item) ++start[static_cast<std::size_t>(i) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
    list.assign(static_cast<std::size_t>(start[n]), 0);
    std::vector<std::int32_t> next(start.begin(), start.end() - 1);
    for (std::size_t k = 0; k < items.size(); ++k) {
        for (const std::int32_t i : items[k]) list[next[i]++] = static_cast<std::int32_t>(k);
    }
}

struct UnionFind {
    std::vector<std::int32_t> parent;
    explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
    std::int32_t find(std::int32_t i) {
        while (parent[i] != i) {
            parent[i] = parent[parent[i]];
            i = parent[i];
        }
        return i;
    }
    void join(std::int32_t a, std::int32_t b) {
        a = find(a);
        b = find(b);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
    }
};

}  // namespace Brova
