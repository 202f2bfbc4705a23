/*
 * Checks the container, finds one polygon mesh in it and loads every sample into memory, so later
 * queries never go back to the file. The constructor does all the reading: it fixes the vertex
 * count and triangles from sample 0, holds later samples to the same topology, and stores
 * positions with the parent transforms already applied. times_ and samples_ grow together, one
 * entry per sample, and both hold at least one once construction succeeds. The lookups rely on
 * that and on the strictly rising times.
 */
#include "io/alembic_reader.h"

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace Brova {

namespace AbcG = Alembic::AbcGeom;

namespace {

// An Ogawa file starts with its magic, a byte that is 0xff once the file was completed, two
// version bytes and the offset of the root group, which is written last: a file cut short
// has its root, or the root's list of children, past its end. The library trusts these, so
// they are checked first; what it still finds wrong deeper in it reports by throwing.
constexpr char kOgawaMagic[] = "Ogawa";
constexpr std::size_t kMagicBytes = 5;
constexpr std::size_t kHeaderBytes = 16;
constexpr unsigned char kFrozen = 0xff;

void check_ogawa_file(const std::string& path) {
    struct stat info{};
    // stat follows symbolic links, so a link to a regular file passes, while a directory or device
    // is refused before being opened.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("Alembic cache not found: " + path);
    }
    std::ifstream in(path, std::ios::binary);
    unsigned char header[kHeaderBytes] = {};
    in.read(reinterpret_cast<char*>(header), kHeaderBytes);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A file shorter than the header leaves the stream failed, so past this check the size is at
    // least 16 and "size - 8" below cannot wrap around.
    if (!in || std::memcmp(header, kOgawaMagic, kMagicBytes) != 0) {
        throw std::runtime_error(path + " is not an Alembic (Ogawa) cache");
    }
    std::uint64_t root = 0;
    std::memcpy(&root, header + 8, sizeof(root));
    // The root group, last in the file: its child count, then one offset per child.
    std::uint64_t children = 0;
    // The order of the tests matters: root <= size - 8 must hold before the child count is read
    // and before size - root - 8 is computed. With size 100 and root 60, at most (100 - 60 - 8) /
    // 8 = 4 child offsets fit, so a count of 5 marks the file as cut short.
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

// Walks the tree below `object`, testing each child before its descendants, and stores the first
// hit in `found`, which is left alone when the result is false. A non-empty `wanted` is compared
// with the full path whatever the object's type, so the caller still has to check that the hit is
// a mesh.
bool find_mesh(const AbcG::IObject& object, const std::string& wanted, AbcG::IObject& found) {
    for (std::size_t i = 0; i < object.getNumChildren(); ++i) {
        AbcG::IObject child = object.getChild(i);
        const bool mesh = AbcG::IPolyMesh::matches(child.getHeader());
        if (wanted.empty() ? mesh : child.getFullName() == wanted) {
            found = child;
            return true;
        }
        if (find_mesh(child, wanted, found)) return true;
    }
    return false;
}

// The transforms above `object` at `time`, outermost last.
Eigen::Matrix4d world_matrix(const AbcG::IObject& object, double time) {
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    for (AbcG::IObject parent = object.getParent(); parent.valid(); parent = parent.getParent()) {
        if (!AbcG::IXform::matches(parent.getHeader())) continue;
        // Wraps the parent itself as a transform, rather than looking up a child of it by name.
        AbcG::IXform xform(parent, AbcG::kWrapExisting);
        AbcG::IXformSchema& schema = xform.getSchema();
        if (schema.getNumSamples() == 0) continue;
        const AbcG::M44d m = schema.getValue(AbcG::ISampleSelector(time)).getMatrix();
        // Alembic matrices act on row vectors.
        Eigen::Matrix4d local;
        // Transposes into the column-vector form used with Eigen: the translation in m[3][0..2]
        // lands in the last column of `local`.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) local(c, r) = m[r][c];
        // The walk goes from the mesh outwards, so each outer transform multiplies from the left
        // and acts after the inner ones.
        result = local * result;
        // A transform that does not inherit is already relative to the world, so anything above it
        // must not be applied.
        if (!schema.getInheritsXforms()) break;
    }
    return result;
}

}  // namespace

AlembicMeshReader::AlembicMeshReader(const std::string& path, const std::string& object_path)
    : path_(path) {
    // Stays outside the try block because its messages already name the path; errors raised inside
    // get it prepended by the handler.
    check_ogawa_file(path);
    try {
        AbcG::IArchive archive(Alembic::AbcCoreOgawa::ReadArchive(), path);
        AbcG::IObject object;
        if (!find_mesh(archive.getTop(), object_path, object)) {
            throw std::runtime_error(object_path.empty() ? "holds no polygon mesh"
                                                         : "has no object " + object_path);
        }
        if (!AbcG::IPolyMesh::matches(object.getHeader())) {
            throw std::runtime_error(object.getFullName() + " is not a polygon mesh");
        }
        object_path_ = object.getFullName();
        AbcG::IPolyMesh mesh(object, AbcG::kWrapExisting);
        AbcG::IPolyMeshSchema& schema = mesh.getSchema();
        const std::size_t count = schema.getNumSamples();
        if (count == 0) throw std::runtime_error(object_path_ + " has no samples");
        AbcG::TimeSamplingPtr sampling = schema.getTimeSampling();
        std::vector<std::int32_t> first_indices, first_counts;
        for (std::size_t s = 0; s < count; ++s) {
            AbcG::IPolyMeshSchema::Sample sample;
            schema.get(sample, AbcG::ISampleSelector(static_cast<AbcG::index_t>(s)));
            const auto positions = sample.getPositions();
            const auto indices = sample.getFaceIndices();
            const auto counts = sample.getFaceCounts();
            if (!positions || !indices || !counts) {
                throw std::runtime_error(object_path_ + " sample " + std::to_string(s) +
                                         " is missing its positions or faces");
            }
            std::vector<std::int32_t> face_indices(indices->get(),
                                                   indices->get() + indices->size());
            std::vector<std::int32_t> face_counts(counts->get(), counts->get() + counts->size());
            if (s == 0) {
                vertex_count_ = positions->size();
                if (vertex_count_ == 0) throw std::runtime_error(object_path_ + " has no vertices");
                std::size_t corner = 0;
                // `corner` is where the current face starts in face_indices. Testing each count
                // against the remaining corners keeps the fan below from reading past the end.
                for (const std::int32_t n : face_counts) {
                    if (n < 0 || corner + static_cast<std::size_t>(n) > face_indices.size()) {
                        throw std::runtime_error(object_path_ + " has malformed faces");
                    }
                    // Every triangle shares the face's first corner: a quad 4 5 6 7 gives (4, 5,
                    // 6) and (4, 6, 7). Faces with fewer than three corners add nothing, but their
                    // corners are still skipped.
                    for (std::int32_t k = 1; k + 1 < n; ++k) {
                        triangles_.push_back({face_indices[corner], face_indices[corner + k],
                                              face_indices[corner + k + 1]});
                    }
                    corner += static_cast<std::size_t>(n);
                }
                // The triangles are built from these same indices, so this check also guarantees
                // that each of them names an existing vertex.
                for (const std::int32_t i : face_indices) {
                    if (i < 0 || static_cast<std::size_t>(i) >= vertex_count_) {
                        throw std::runtime_error(object_path_ + " names vertex " +
                                                 std::to_string(i) + " of " +
                                                 std::to_string(vertex_count_));
                    }
                }
                if (triangles_.empty()) throw std::runtime_error(object_path_ + " has no faces");
                first_indices = std::move(face_indices);
                first_counts = std::move(face_counts);
            } else if (positions->size() != vertex_count_ || face_indices != first_indices ||
                       face_counts != first_counts) {
                throw std::runtime_error(
                    object_path_ + " changes its topology at sample " + std::to_string(s) + " (" +
                    std::to_string(positions->size()) + " vertices, " +
                    std::to_string(face_counts.size()) + " faces; sample 0 has " +
                    std::to_string(vertex_count_) + " and " + std::to_string(first_counts.size()) +
                    "): a cache with changing topology cannot drive a collider");
            }
            // The mesh sample's own time also selects the transforms, so an animated parent moves
            // the vertices even when the mesh's local positions stand still.
            const double time = sampling->getSampleTime(static_cast<AbcG::index_t>(s));
            const Eigen::Matrix4d m = world_matrix(object, time);
            std::vector<Vector3d> vertices(vertex_count_);
            for (std::size_t i = 0; i < vertex_count_; ++i) {
                const auto& p = (*positions)[i];
                const Eigen::Vector4d w = m * Eigen::Vector4d(p.x, p.y, p.z, 1.0);
                vertices[i] = w.head<3>();
                // Tested after the transform, so a non-finite matrix is caught as well as a bad
                // stored position.
                if (!vertices[i].allFinite()) {
                    throw std::runtime_error(object_path_ + " sample " + std::to_string(s) +
                                             " has a non-finite position");
                }
            }
            // Strictly rising times keep the divisor in positions_at above zero; the negated
            // comparison also rejects NaN.
            if (!times_.empty() && !(time > times_.back())) {
                throw std::runtime_error(object_path_ + " has samples out of time order");
            }
            times_.push_back(time);
            samples_.push_back(std::move(vertices));
        }
    } catch (const std::exception& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

const std::vector<Vector3d>& AlembicMeshReader::sample(std::size_t index) const {
    if (index >= samples_.size()) {
        throw std::out_of_range("sample " + std::to_string(index) + " out of range for " +
                                std::to_string(samples_.size()) + " samples");
    }
    return samples_[index];
}

std::vector<Vector3d> AlembicMeshReader::positions_at(double time) const {
    // Written as a negation so that a NaN time gives the first sample instead of reaching the
    // search.
    if (!(time > times_.front())) return samples_.front();
    if (!(time < times_.back())) return samples_.back();
    // Here the time lies strictly between the first and last, so `after` is at least 1 and a valid
    // index. For times 0, 0.5, 1 and time 0.6, `after` is 2, `before` is 1 and t is 0.2.
    const auto after = static_cast<std::size_t>(
        std::upper_bound(times_.begin(), times_.end(), time) - times_.begin());
    const std::size_t before = after - 1;
    const double t = (time - times_[before]) / (times_[after] - times_[before]);
    std::vector<Vector3d> out(vertex_count_);
    for (std::size_t i = 0; i < vertex_count_; ++i) {
        out[i] = (1.0 - t) * samples_[before][i] + t * samples_[after][i];
    }
    return out;
}

}  // namespace Brova
