#pragma once

#include <vector>

namespace Brova {

// Lends a thread its own vector of a set kept side by side (one per thread): their headers
// share cache lines, so a thread growing its own in place would keep taking the line from the
// others. The loan lives on the borrowing thread's stack, and goes back when it ends.
template <class T>
class Borrowed {
public:
    explicit Borrowed(std::vector<T>& home) : home_(home) { items_.swap(home); }
    ~Borrowed() { items_.swap(home_); }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    std::vector<T>& operator*() { return items_; }

private:
    std::vector<T>& home_;
    std::vector<T> items_;
};

}  // namespace Brova
