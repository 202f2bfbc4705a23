#include "io/obj_loader.h"

#include <sys/stat.h>
#include <tiny_obj_loader.h>

#include <cctype>
#include <iostream>
#include <istream>
#include <map>
#include <streambuf>

#include "io/regular_file.h"

namespace Brova {

namespace {

// Far above any mesh a cloth is built from; a bigger file is refused before it is read.
constexpr std::size_t kMaxObjBytes = std::size_t{1} << 30;
// Triangulating a polygon takes time quadratic in its corners, so one huge face (a single
// line of 100 000 corners) would stall the load for minutes. Real meshes use triangles and
// quads, rarely more than a few dozen corners.
constexpr std::size_t kMaxFaceCorners = 256;

// An input stream over text already in memory, without copying it.
class MemoryBuffer : public std::streambuf {
public:
    explicit MemoryBuffer(std::string& text) {
        char* begin = text.data();
        setg(begin, begin, begin + text.size());
    }
};

// Materials are never used by the engine, so a material library is not read at all: naming
// /dev/zero, a FIFO or a huge file there can neither block nor exhaust memory. Only whether
// it exists is looked at, to keep the library's warning for a missing one.
class UnreadMaterials : public tinyobj::MaterialReader {
public:
    bool operator()(const std::string& name, std::vector<tinyobj::material_t>* /*materials*/,
                    std::map<std::string, int>* /*material_map*/, std::string* warning,
                    std::string* /*error*/) override {
        struct stat info;
        if (::stat(name.c_str(), &info) == 0) return true;
        // The library's own wording, with no base directory.
        if (warning) *warning += "Material file [ " + name + " ] not found in a path : \n";
        return false;
    }
};

// Number of whitespace-separated words after the keyword of one line.
std::size_t corners_on_line(const std::string& text, std::size_t begin, std::size_t end) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t i = begin; i < end; ++i) {
        const bool space = std::isspace(static_cast<unsigned char>(text[i])) != 0;
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// Finds the first face with too many corners; writes why into `error` and returns false.
bool check_face_sizes(const std::string& text, std::string& error) {
    std::size_t line = 1;
    for (std::size_t begin = 0; begin < text.size(); ++line) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::size_t k = begin;
        while (k < end && (text[k] == ' ' || text[k] == '\t')) ++k;
        if (k + 1 < end && text[k] == 'f' &&
            std::isspace(static_cast<unsigned char>(text[k + 1]))) {
            const std::size_t corners = corners_on_line(text, k + 1, end);
            if (corners > kMaxFaceCorners) {
                error = "Face with " + std::to_string(corners) + " corners on line " +
                        std::to_string(line) + "; at most " + std::to_string(kMaxFaceCorners) +
                        " are accepted\n";
                return false;
            }
        }
        begin = end + 1;
    }
    return true;
}

// The whole file, if it is a regular file of a sane size; `error` says why not otherwise.
bool read_obj_text(const std::string& path, std::string& text, std::string& error) {
    RegularFile file(path);
    if (file.status() == RegularFile::Status::kCannotOpen) {
        error = "Cannot open file [" + path + "]\n";  // the library's own wording
        return false;
    }
    if (file.status() == RegularFile::Status::kNotRegular) {
        error = "Not a regular file [" + path + "]\n";
        return false;
    }
    if (file.size() > kMaxObjBytes) {
        error = "File too large [" + path + "]: " + std::to_string(file.size()) +
                " bytes; at most " + std::to_string(kMaxObjBytes) + " are read\n";
        return false;
    }
    if (!file.read(text)) {
        error = "Cannot read file [" + path + "]\n";
        return false;
    }
    return check_face_sizes(text, error);
}

bool parse_obj(const std::string& path, tinyobj::attrib_t& attrib,
               std::vector<tinyobj::shape_t>& shapes, std::string& warning, std::string& error) {
    std::string text;
    if (!read_obj_text(path, text, error)) return false;
    MemoryBuffer buffer(text);
    std::istream in(&buffer);
    UnreadMaterials materials_reader;
    std::vector<tinyobj::material_t> materials;
    return tinyobj::LoadObj(&attrib, &shapes, &materials, &warning, &error, &in, &materials_reader,
                            /*triangulate=*/true,
                            /*default_vcols_fallback=*/true);
}

}  // namespace

bool OBJLoader::load(const std::string& path, std::vector<Vector3d>& positions,
                     std::vector<int>& indices) {
    std::vector<std::array<double, 2>> uvs;
    return load(path, positions, indices, uvs);
}

bool OBJLoader::load(const std::string& path, std::vector<Vector3d>& positions,
                     std::vector<int>& indices, std::vector<std::array<double, 2>>& uvs) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::string warning;
    std::string error;
    const bool ok = parse_obj(path, attrib, shapes, warning, error);
    if (!warning.empty()) std::cout << "OBJ Warning: " << warning << std::endl;
    if (!error.empty()) std::cerr << "OBJ Error: " << error << std::endl;
    if (!ok) return false;

    const std::vector<tinyobj::real_t>& v = attrib.vertices;
    const std::size_t vertex_count = v.size() / 3;
    positions.reserve(positions.size() + vertex_count);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        positions.emplace_back(static_cast<double>(v[3 * i]), static_cast<double>(v[3 * i + 1]),
                               static_cast<double>(v[3 * i + 2]));
    }
    const std::vector<tinyobj::real_t>& t = attrib.texcoords;
    const std::size_t texcoord_count = t.size() / 2;
    bool every_corner_textured = true;
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            indices.push_back(corner.vertex_index);
            const int k = corner.texcoord_index;
            if (k < 0 || static_cast<std::size_t>(k) >= texcoord_count) {
                every_corner_textured = false;
            }
        }
    }
    if (!every_corner_textured) return true;
    for (const tinyobj::shape_t& shape : shapes) {
        for (const tinyobj::index_t& corner : shape.mesh.indices) {
            const auto k = static_cast<std::size_t>(corner.texcoord_index);
            uvs.push_back({static_cast<double>(t[2 * k]), static_cast<double>(t[2 * k + 1])});
        }
    }
    return true;
}

}  // namespace Brova
