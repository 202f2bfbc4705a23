/*
 * Loads one polygon mesh from an Ogawa cache into memory as triangles with world-space vertices
 * for each sample, plus UVs, normals and velocities where the mesh has usable ones. Construction
 * does the whole job: the file is checked, read once by a probe in a child, then read again here
 * through the same load(). load() takes faces and UVs from the first sample, insists that later
 * samples keep that topology, and applies the transforms above the mesh at each sample's time.
 * times_ and samples_ grow in step and strictly forward in time, which positions_at() relies on;
 * the const accessors afterwards touch only these stored lists.
 */
#include "io/alembic_reader.h"

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <utility>

#include "io/alembic_exporter.h"
#include "io/isolated_check.h"
#include "io/ogawa_file.h"

namespace Brova {

namespace AbcG = Alembic::AbcGeom;

namespace {

// Longest a cache may take to read in the child that checks it first.
constexpr int kCheckSeconds = 600;

// Searches depth first, a child before its own children. With an empty wanted name the first
// polygon mesh met wins; otherwise only the full path counts, so the object found may be of
// another type, and load() tests for that itself. found is assigned only when the result is true.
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
    // The walk starts at the parent, since the mesh itself carries no transform. Parents of other
    // types are passed over without ending the walk, and a transform without samples counts as
    // identity.
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    for (AbcG::IObject parent = object.getParent(); parent.valid(); parent = parent.getParent()) {
        if (!AbcG::IXform::matches(parent.getHeader())) continue;
        AbcG::IXform xform(parent, AbcG::kWrapExisting);
        AbcG::IXformSchema& schema = xform.getSchema();
        if (schema.getNumSamples() == 0) continue;
        // A time selector picks the stored sample nearest to that time and does not interpolate,
        // so a transform may be sampled on another grid than the mesh.
        const AbcG::M44d m = schema.getValue(AbcG::ISampleSelector(time)).getMatrix();
        // Alembic matrices act on row vectors.
        Eigen::Matrix4d local;
        // Copying with row and column exchanged gives a matrix for column vectors: the
        // translation, held in row 3 of m, lands in column 3 of local.
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) local(c, r) = m[r][c];
        // Each outer transform multiplies from the left. For a mesh under A under B the result is
        // B * A, so a point passes through A first.
        result = local * result;
        // A transform that does not inherit still applies itself, but cuts off everything above
        // it.
        if (!schema.getInheritsXforms()) break;
    }
    return result;
}

// Texture coordinates of the first sample as values and the value of every triangle corner
// of the fans; nothing when the mesh has none or they do not fit its faces.
void read_uvs(AbcG::IPolyMeshSchema& schema, const std::vector<std::int32_t>& face_indices,
              const std::vector<std::int32_t>& face_counts,
              std::vector<std::array<float, 2>>& uv_values,
              std::vector<std::uint32_t>& uv_indices) {
    AbcG::IV2fGeomParam param = schema.getUVsParam();
    if (!param.valid() || param.getNumSamples() == 0) return;
    const AbcG::IV2fGeomParam::Sample sample = param.getIndexedValue(AbcG::ISampleSelector(0.0));
    const auto values = sample.getVals();
    const auto indices = sample.getIndices();
    const AbcG::GeometryScope scope = sample.getScope();
    const bool per_corner = scope == AbcG::kFacevaryingScope;
    const bool per_vertex = scope == AbcG::kVertexScope || scope == AbcG::kVaryingScope;
    // UVs of any other scope, such as one per face, are ignored rather than treated as an error.
    if (!values || !indices || !(per_corner || per_vertex)) return;
    // The UV number of every polygon corner, then of every triangle corner of the fans.
    std::vector<std::uint32_t> of_corner;
    for (std::size_t c = 0; c < face_indices.size(); ++c) {
        // Per-corner UVs are looked up by the corner's position in the face list, per-vertex ones
        // by the vertex it names. load() has not validated the faces yet when it calls this; a
        // negative vertex turns into a huge unsigned number here and fails the bounds test below.
        const std::size_t at = per_corner ? c : static_cast<std::size_t>(face_indices[c]);
        if (at >= indices->size() || (*indices)[at] >= values->size()) return;  // not ours
        of_corner.push_back((*indices)[at]);
    }
    std::vector<std::uint32_t> corners;
    std::size_t corner = 0;
    for (const std::int32_t n : face_counts) {
        if (n < 0 || corner + static_cast<std::size_t>(n) > of_corner.size()) return;
        // The fan must match the one load() builds for triangles_, so that entry 3 * t + k belongs
        // to corner k of triangle t. A quad gives corners (0, 1, 2) and (0, 2, 3).
        for (std::int32_t k = 1; k + 1 < n; ++k) {
            corners.insert(corners.end(),
                           {of_corner[corner], of_corner[corner + k], of_corner[corner + k + 1]});
        }
        corner += static_cast<std::size_t>(n);
    }
    // The output lists are first touched here, after the last early return, so rejected UVs leave
    // both as they were.
    for (std::size_t i = 0; i < values->size(); ++i) {
        uv_values.push_back({(*values)[i].x, (*values)[i].y});
    }
    uv_indices = std::move(corners);
}

// Appends sample `index`'s per-vertex velocities and normals, in world space, to the lists
// when it has them.
void read_vectors(AbcG::IPolyMeshSchema& schema, std::size_t index, const Eigen::Matrix4d& to_world,
                  std::size_t vertex_count, std::vector<std::vector<Vector3d>>& normals_out,
                  std::vector<std::vector<Vector3d>>& velocities_out) {
    const AbcG::ISampleSelector at(static_cast<AbcG::index_t>(index));
    const Eigen::Matrix3d linear = to_world.topLeftCorner<3, 3>();
    // Velocities move with the transform's linear part, normals with its inverse transpose.
    if (const AbcG::IV3fArrayProperty velocities = schema.getVelocitiesProperty();
        velocities.valid() && velocities.getNumSamples() > index) {
        const auto values = velocities.getValue(at);
        // A sample of the wrong size is skipped without an entry; load() notices the shortfall by
        // comparing list lengths at the end.
        if (values && values->size() == vertex_count) {
            std::vector<Vector3d> out(vertex_count);
            for (std::size_t i = 0; i < vertex_count; ++i) {
                const auto& v = (*values)[i];
                out[i] = linear * Vector3d(v.x, v.y, v.z);
            }
            velocities_out.push_back(std::move(out));
        }
    }
    AbcG::IN3fGeomParam normals = schema.getNormalsParam();
    if (normals.valid() && normals.getNumSamples() > 0) {
        const AbcG::IN3fGeomParam::Sample sample = normals.getExpandedValue(at);
        const auto values = sample.getVals();
        const AbcG::GeometryScope scope = sample.getScope();
        if (values && values->size() == vertex_count &&
            (scope == AbcG::kVertexScope || scope == AbcG::kVaryingScope)) {
            // The inverse transpose keeps normals perpendicular under uneven scale. With x scaled
            // by 2, the direction (1, 1, 0) becomes (0.5, 1, 0) before it is scaled to unit
            // length. A transform that cannot be inverted gives non-finite values, which the
            // length test below turns into zero vectors.
            const Eigen::Matrix3d to_normal = linear.inverse().transpose();
            std::vector<Vector3d> out(vertex_count);
            for (std::size_t i = 0; i < vertex_count; ++i) {
                const auto& n = (*values)[i];
                const Vector3d w = to_normal * Vector3d(n.x, n.y, n.z);
                const double length = w.norm();
                out[i] =
                    length > 0.0 && std::isfinite(length) ? Vector3d(w / length) : Vector3d::Zero();
            }
            normals_out.push_back(std::move(out));
        }
    }
}

// A cache written with clockwise fronts has every triangle (a, b, c) as (a, c, b), its UV
// indices alike: swapped back, they are the triangles it was written from.
void undo_reversed_corners(std::vector<std::array<int, 3>>& triangles,
                           std::vector<std::uint32_t>& uv_indices) {
    // Exchanging the last two corners is its own inverse: (4, 9, 7) becomes (4, 7, 9) again.
    // Triangles and UV indices must be swapped together, or UVs would end up on the wrong corners.
    // An empty UV list passes through untouched.
    for (std::array<int, 3>& t : triangles) std::swap(t[1], t[2]);
    for (std::size_t c = 0; c + 2 < uv_indices.size(); c += 3) {
        std::swap(uv_indices[c + 1], uv_indices[c + 2]);
    }
}

}  // namespace

// The order matters: a throw from the file check or from the check in the child means load() never
// runs on this object.
AlembicMeshReader::AlembicMeshReader(const std::string& path, const std::string& object_path)
    : path_(path) {
    check_ogawa_file(path);
    check_in_child(
        [&] {
            // The probe takes the Unchecked constructor and calls load() itself, so the child goes
            // through the same reads with the same object path. Its data is dropped, which is why
            // the load is repeated afterwards.
            AlembicMeshReader probe(Unchecked{}, path);
            probe.load(object_path);
        },
        path, kCheckSeconds);
    load(object_path);
}

// Appends to the member lists without clearing them, so it is meant to run once on a fresh object.
// A failure can leave them partly filled; thrown out of the constructor, that object never reaches
// a caller. Standard exceptions raised inside are rethrown as std::runtime_error with the path in
// front.
void AlembicMeshReader::load(const std::string& object_path) {
    const std::string& path = path_;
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
        // Stores the full name of the mesh actually chosen, which matters when the request was
        // empty; the messages below use it too.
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
                read_uvs(schema, face_indices, face_counts, uv_values_, uv_indices_);
                vertex_count_ = positions->size();
                if (vertex_count_ == 0) throw std::runtime_error(object_path_ + " has no vertices");
                std::size_t corner = 0;
                // corner is the start of the current face in face_indices. Counts {4, 3} give two
                // triangles from corners 0 to 3, then one starting at corner 4. Faces with fewer
                // than three corners give no triangle but still move corner forward.
                for (const std::int32_t n : face_counts) {
                    if (n < 0 || corner + static_cast<std::size_t>(n) > face_indices.size()) {
                        throw std::runtime_error(object_path_ + " has malformed faces");
                    }
                    for (std::int32_t k = 1; k + 1 < n; ++k) {
                        triangles_.push_back({face_indices[corner], face_indices[corner + k],
                                              face_indices[corner + k + 1]});
                    }
                    corner += static_cast<std::size_t>(n);
                }
                // Checks every listed corner, including those of faces too small to yield a
                // triangle, before anything can use the indices to address vertices.
                for (const std::int32_t i : face_indices) {
                    if (i < 0 || static_cast<std::size_t>(i) >= vertex_count_) {
                        throw std::runtime_error(object_path_ + " names vertex " +
                                                 std::to_string(i) + " of " +
                                                 std::to_string(vertex_count_));
                    }
                }
                if (triangles_.empty()) throw std::runtime_error(object_path_ + " has no faces");
                // Kept as the reference that later samples are compared with, in the order the
                // file stores them.
                first_indices = std::move(face_indices);
                first_counts = std::move(face_counts);
            } else if (positions->size() != vertex_count_ || face_indices != first_indices ||
                       face_counts != first_counts) {
                // Matching counts are not enough: the index and count lists must be equal element
                // by element, because triangles_ is built once and serves every sample.
                throw std::runtime_error(
                    object_path_ + " changes its topology at sample " + std::to_string(s) + " (" +
                    std::to_string(positions->size()) + " vertices, " +
                    std::to_string(face_counts.size()) + " faces; sample 0 has " +
                    std::to_string(vertex_count_) + " and " + std::to_string(first_counts.size()) +
                    "): a cache with changing topology cannot drive a collider");
            }
            const double time = sampling->getSampleTime(static_cast<AbcG::index_t>(s));
            // Computed anew for each sample, so an animated transform over a mesh is baked into
            // the vertices.
            const Eigen::Matrix4d m = world_matrix(object, time);
            read_vectors(schema, s, m, vertex_count_, normals_, velocities_);
            std::vector<Vector3d> vertices(vertex_count_);
            for (std::size_t i = 0; i < vertex_count_; ++i) {
                const auto& p = (*positions)[i];
                // The fourth component of 1 lets the translation act on positions, whereas
                // read_vectors() uses only the 3x3 part.
                const Eigen::Vector4d w = m * Eigen::Vector4d(p.x, p.y, p.z, 1.0);
                vertices[i] = w.head<3>();
                if (!vertices[i].allFinite()) {
                    throw std::runtime_error(object_path_ + " sample " + std::to_string(s) +
                                             " has a non-finite position");
                }
            }
            // Times must strictly increase: positions_at() searches them by bisection and divides
            // by the gap between neighbours. The negated comparison also rejects a NaN.
            if (!times_.empty() && !(time > times_.back())) {
                throw std::runtime_error(object_path_ + " has samples out of time order");
            }
            times_.push_back(time);
            samples_.push_back(std::move(vertices));
        }
        // Done only after the loop, since the comparison of samples works on the faces as stored.
        if (object.getHeader().getMetaData().get(AlembicExporter::kReversedCornersKey) ==
            AlembicExporter::kReversedCornersValue) {
            undo_reversed_corners(triangles_, uv_indices_);
        }
        // Vectors only some samples carry would be matched to the wrong samples.
        if (normals_.size() != samples_.size()) normals_.clear();
        // If samples 0 and 2 of three had velocities, the list would hold two entries and entry 1
        // would belong to sample 2. Normals and velocities are judged separately, so losing one
        // keeps the other.
        if (velocities_.size() != samples_.size()) velocities_.clear();
    } catch (const std::exception& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

// Throws for every index when the mesh has no usable normals, as the list is then empty. The
// reference points into the reader and must not outlive it.
const std::vector<Vector3d>& AlembicMeshReader::normals(std::size_t index) const {
    if (index >= normals_.size()) {
        throw std::out_of_range("sample " + std::to_string(index) + " has no normals (" +
                                std::to_string(normals_.size()) + " samples have them)");
    }
    return normals_[index];
}

const std::vector<Vector3d>& AlembicMeshReader::velocities(std::size_t index) const {
    if (index >= velocities_.size()) {
        throw std::out_of_range("sample " + std::to_string(index) + " has no velocities (" +
                                std::to_string(velocities_.size()) + " samples have them)");
    }
    return velocities_[index];
}

const std::vector<Vector3d>& AlembicMeshReader::sample(std::size_t index) const {
    if (index >= samples_.size()) {
        throw std::out_of_range("sample " + std::to_string(index) + " out of range for " +
                                std::to_string(samples_.size()) + " samples");
    }
    return samples_[index];
}

// Times outside the samples are clamped to the first or last one, and a NaN gives the first.
// load() guarantees at least one sample, so front() and back() exist.
std::vector<Vector3d> AlembicMeshReader::positions_at(double time) const {
    if (!(time > times_.front())) return samples_.front();
    if (!(time < times_.back())) return samples_.back();
    // Finds the first sample later than time. The clamping above puts time strictly between first
    // and last, so after is at least 1 and names a real sample.
    const auto after = static_cast<std::size_t>(
        std::upper_bound(times_.begin(), times_.end(), time) - times_.begin());
    const std::size_t before = after - 1;
    // With times 0, 1, 2 and time 1.25, before is 1, after is 2 and t is 0.25, giving three
    // quarters of sample 1 and one quarter of sample 2. A time equal to a sample's own gives t =
    // 0.
    const double t = (time - times_[before]) / (times_[after] - times_[before]);
    std::vector<Vector3d> out(vertex_count_);
    for (std::size_t i = 0; i < vertex_count_; ++i) {
        out[i] = (1.0 - t) * samples_[before][i] + t * samples_[after][i];
    }
    return out;
}

}  // namespace Brova
