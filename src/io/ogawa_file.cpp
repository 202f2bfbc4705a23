#include "io/ogawa_file.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace Brova {

namespace {

// An Ogawa file starts with its magic, a byte that is 0xff once the file was completed, two
// version bytes and the offset of the root group, which is written last: a file cut short
// has its root, or the root's list of children, past its end. The library trusts these, so
// they are checked first; what it still finds wrong deeper in it reports by throwing.
constexpr char kOgawaMagic[] = "Ogawa";
constexpr std::size_t kMagicBytes = 5;
constexpr std::size_t kHeaderBytes = 16;
constexpr unsigned char kFrozen = 0xff;

}  // namespace

void check_ogawa_file(const std::string& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Alembic cache not found: " + path);
    }
    std::ifstream in(path, std::ios::binary);
    unsigned char header[kHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(header), kHeaderBytes);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (!in || std::memcmp(header, kOgawaMagic, kMagicBytes) != 0) {
        throw std::runtime_error(path + " is not an Alembic (Ogawa) cache");
    }
    std::uint64_t root = 0;
    std::memcpy(&root, header + 8, sizeof(root));
    // The root group, last in the file: its child count, then one offset per child.
    std::uint64_t children = 0;
    bool complete = header[kMagicBytes] == kFrozen && root >= kHeaderBytes && root <= size - 8;
    if (complete) {
        in.seekg(static_cast<std::streamoff>(root));
        in.read(reinterpret_cast<char*>(&children), sizeof(children));
        complete = in && children <= (size - root - 8) / 8;
    }
    if (!complete) {
        throw std::runtime_error(path +
                                 " is an incomplete Alembic cache (cut short or still "
                                 "being written)");
    }
}

}  // namespace Brova
