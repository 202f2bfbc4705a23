#pragma once

#include <functional>
#include <string>

namespace Brova {

// Runs `work` once in a child process before the caller runs it for real. The Alembic library
// trusts the offsets inside a cache and dereferences what a damaged one leaves empty, so a
// corrupted file can end the process that reads it; run in a child first, such a file ends
// only the child, and the caller gets a std::runtime_error naming `what` instead. A child that
// runs longer than `timeout_seconds` is killed and refused the same way. Exceptions the work
// throws in the child are not failures: the caller meets them again when it runs the work.
void check_in_child(const std::function<void()>& work, const std::string& what,
                    int timeout_seconds);

}  // namespace Brova
