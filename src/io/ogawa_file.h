#pragma once

#include <string>

namespace Brova {

// Checks that `path` is a complete Alembic (Ogawa) file before the Alembic library reads it:
// the library trusts the file's header and root offsets and reads past the end of a file cut
// short. Throws std::runtime_error naming the file for one that is missing, not Ogawa, or
// incomplete.
void check_ogawa_file(const std::string& path);

}  // namespace Brova
