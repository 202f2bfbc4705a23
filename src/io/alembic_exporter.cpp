#include "io/alembic_exporter.h"

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <utility>

#include "io/atomic_file.h"
#include "io/logger.h"

namespace Brova {

namespace AbcG = Alembic::AbcGeom;

namespace {

// Playback rate of the cache unless the caller sets another: one sample per 1/60 s, from 0.
constexpr double kDefaultSecondsPerSample = 1.0 / 60.0;
constexpr double kStartTime = 0.0;
constexpr std::int32_t kCornersPerFace = 3;
constexpr std::int32_t kNotInFabric = -1;
// Contiguous bytes gathered before they go to the file; the archive writes in small pieces.
constexpr std::size_t kSinkBufferBytes = std::size_t{1} << 16;

// The file under an archive. The archive's own file stream throws on a failed write, and does
// so again from its destructor while that first exception unwinds (and from the destructor
// that completes the file), which ends the process. This buffer never reports a failure to the
// archive: it remembers the first one, stops writing, and the exporter raises it itself.
// The bytes go to a temporary file that replaces the target only once the cache is complete,
// so a failed or killed export leaves the previous cache readable.
class FileSink : public std::streambuf {
public:
    explicit FileSink(const std::string& path) : path_(path), file_(path) {
        if (!file_.is_open()) throw std::runtime_error("Could not open file: " + path);
        fd_ = file_.fd();
        buffer_.reserve(kSinkBufferBytes);
    }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool failed() const { return !error_.empty(); }
    std::string failure() const { return "Could not write " + path_ + ": " + error_; }

    // Writes what is still buffered and puts the file in place of the target; false, with the
    // target untouched, if any write failed.
    bool finish() {
        flush_buffer();
        fd_ = -1;
        if (failed()) {
            file_.discard();
            return false;
        }
        const auto result = file_.finish();
        if (result == AtomicFileWriter::Result::kWriteFailed) remember(errno);
        if (result == AtomicFileWriter::Result::kTargetRefused) {
            if (error_.empty()) error_ = "the finished file could not replace it";
        }
        return !failed();
    }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        if (count <= 0) return 0;
        if (!buffer_.empty() && pos_ != buffer_start_ + static_cast<off_t>(buffer_.size())) {
            flush_buffer();
        }
        if (buffer_.empty()) buffer_start_ = pos_;
        buffer_.insert(buffer_.end(), data, data + count);
        pos_ += static_cast<off_t>(count);
        end_ = std::max(end_, pos_);
        if (buffer_.size() >= kSinkBufferBytes) flush_buffer();
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        xsputn(&byte, 1);
        return c;
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode /*which*/) override {
        const off_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? pos_ : end_;
        const off_t target = base + static_cast<off_t>(offset);
        if (target < 0) return pos_type(off_type(-1));
        pos_ = target;
        return pos_type(target);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
    // The archive flushes after every piece; the bytes go out in larger runs instead.
    int sync() override { return 0; }

private:
    void remember(int code) {
        if (error_.empty()) error_ = std::strerror(code);
    }
    void flush_buffer() {
        std::size_t done = 0;
        while (!failed() && fd_ >= 0 && done < buffer_.size()) {
            const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                       buffer_start_ + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                remember(n < 0 ? errno : ENOSPC);
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
    }

    std::string path_;
    AtomicFileWriter file_;
    int fd_ = -1;  // file_'s descriptor while writing
    std::vector<char> buffer_;
    off_t buffer_start_ = 0;
    off_t pos_ = 0;
    off_t end_ = 0;
    std::string error_;
};

// An open cache file: the stream the archive writes through and the sink under it.
struct CacheFile {
    explicit CacheFile(const std::string& path) : sink(path), stream(&sink) {}
    FileSink sink;
    std::ostream stream;
};

void check_particles(const std::vector<int>& particles, std::size_t position_count,
                     const std::string& fabric) {
    for (int id : particles) {
        if (id < 0 || static_cast<std::size_t>(id) >= position_count) {
            throw std::out_of_range("particle index " + std::to_string(id) + " of fabric '" +
                                    fabric + "' out of range for " +
                                    std::to_string(position_count) + " positions");
        }
    }
}

std::vector<Imath::V3f> gather_vertices(const std::vector<int>& particles,
                                        const std::vector<Vector3d>& positions) {
    std::vector<Imath::V3f> vertices;
    vertices.reserve(particles.size());
    for (int id : particles) {
        const Vector3d& p = positions[static_cast<std::size_t>(id)];
        vertices.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                              static_cast<float>(p.z()));
    }
    return vertices;
}

// Global triangle corners rewritten as vertex numbers of the fabric; a corner whose particle is
// not part of the fabric becomes vertex 0. A particle listed twice maps to its last vertex.
std::vector<std::int32_t> face_indices(const std::vector<int>& particles,
                                       const std::vector<int>& corners) {
    int largest = 0;
    for (int id : particles) largest = std::max(largest, id);
    std::vector<std::int32_t> vertex_of(static_cast<std::size_t>(largest) + 1, kNotInFabric);
    for (std::size_t j = 0; j < particles.size(); ++j) {
        vertex_of[static_cast<std::size_t>(particles[j])] = static_cast<std::int32_t>(j);
    }
    std::vector<std::int32_t> faces;
    faces.reserve(corners.size());
    for (int g : corners) {
        const bool known = g >= 0 && g <= largest && vertex_of[static_cast<std::size_t>(g)] >= 0;
        faces.push_back(known ? vertex_of[static_cast<std::size_t>(g)] : 0);
    }
    return faces;
}

// Unit vertex normals of the faces as Alembic orients them: a face's corners run clockwise
// seen from its front, so its normal is (c - a) x (b - a). Area-weighted: a vertex's normal
// is the sum of its faces' cross products, normalised.
std::vector<Imath::V3f> vertex_normals(const std::vector<Imath::V3f>& vertices,
                                       const std::vector<std::int32_t>& faces) {
    std::vector<Imath::V3f> normals(vertices.size(), Imath::V3f(0.0f));
    const auto count = static_cast<std::int32_t>(vertices.size());
    for (std::size_t f = 0; f + 2 < faces.size(); f += kCornersPerFace) {
        const std::int32_t a = faces[f], b = faces[f + 1], c = faces[f + 2];
        if (a >= count || b >= count || c >= count) continue;  // a fabric without vertices
        const Imath::V3f& pa = vertices[static_cast<std::size_t>(a)];
        const Imath::V3f face = (vertices[static_cast<std::size_t>(c)] - pa)
                                    .cross(vertices[static_cast<std::size_t>(b)] - pa);
        for (const std::int32_t k : {a, b, c}) normals[static_cast<std::size_t>(k)] += face;
    }
    for (Imath::V3f& n : normals) {
        const float length = n.length();
        n = length > 0.0f && std::isfinite(length) ? n / length : Imath::V3f(0.0f);
    }
    return normals;
}

// (a, b, c) -> (a, c, b) for every triangle of `corners`: the same face seen from its other
// side, as Alembic's clockwise convention wants the front of a counter-clockwise one.
template <typename Index>
void reverse_corners(std::vector<Index>& corners) {
    for (std::size_t f = 0; f + 2 < corners.size(); f += kCornersPerFace) {
        std::swap(corners[f + 1], corners[f + 2]);
    }
}

// What one sample adds to the positions: normals and velocities, when the file has them.
struct SampleExtras {
    std::vector<Imath::V3f> normals;
    std::vector<Imath::V3f> velocities;
};

void check_metadata_text(const std::string& text, const char* what) {
    if (text.find_first_of(";=") != std::string::npos) {
        throw std::invalid_argument(std::string("metadata ") + what + " '" + text +
                                    "' holds ';' or '=', which separate entries in the file");
    }
}

// The names of the cache's objects: Alembic refuses a '/' in a name (it separates the parts of
// an object's path), so it becomes '_'; a name that then repeats one before it gets "_2",
// "_3" and so on, as two objects of one parent may not share a name.
std::vector<std::string> object_names(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::set<std::string> taken;
    for (std::string name : names) {
        std::replace(name.begin(), name.end(), '/', '_');
        std::string unique = name;
        for (int k = 2; !taken.insert(unique).second; ++k) unique = name + "_" + std::to_string(k);
        out.push_back(unique);
    }
    return out;
}

}  // namespace

struct AlembicExporter::Impl {
    // Declared in creation order, so the schema handle goes first and the transform last.
    struct FabricEntry {
        AbcG::OXform xform;
        AbcG::OPolyMesh mesh;
        AbcG::OPolyMeshSchema schema;
        std::string name;
        std::vector<int> particle_indices;
        std::vector<std::int32_t> faces;   // kept only when normals are written
        std::vector<Imath::V3f> previous;  // kept only when velocities are written
    };

    // Declared first so that it outlives the archive and the objects writing into it.
    std::unique_ptr<CacheFile> file;
    std::optional<Alembic::Abc::OArchive> archive;
    double seconds_per_sample = kDefaultSecondsPerSample;
    std::vector<FabricEntry> fabric_entries;
    // Settings for the files opened from now on, and what the open file was given.
    std::vector<std::optional<FabricUvs>> uvs;
    std::vector<std::optional<FaceSets>> face_sets;
    bool write_normals = false;
    bool write_velocities = false;
    bool clockwise_fronts = false;
    std::map<std::string, std::string> metadata;
    bool file_normals = false;
    bool file_velocities = false;
    bool file_clockwise = false;
    double file_seconds_per_sample = kDefaultSecondsPerSample;

    // Normals and velocities of one fabric's new sample, as the open file wants them; moves
    // the sample's vertices into the entry's previous ones when velocities are written.
    SampleExtras extras(FabricEntry& entry, const std::vector<Imath::V3f>& vertices,
                        bool first) const {
        SampleExtras out;
        if (file_normals) out.normals = vertex_normals(vertices, entry.faces);
        if (file_velocities) {
            out.velocities.assign(vertices.size(), Imath::V3f(0.0f));
            if (!first) {
                const auto rate = static_cast<float>(1.0 / file_seconds_per_sample);
                for (std::size_t i = 0; i < vertices.size(); ++i) {
                    out.velocities[i] = (vertices[i] - entry.previous[i]) * rate;
                }
            }
            entry.previous = vertices;
        }
        return out;
    }

    static void add_extras(AbcG::OPolyMeshSchema::Sample& sample, const SampleExtras& extras) {
        if (!extras.normals.empty()) {
            sample.setNormals(AbcG::ON3fGeomParam::Sample(AbcG::N3fArraySample(extras.normals),
                                                          AbcG::kVertexScope));
        }
        if (!extras.velocities.empty()) {
            sample.setVelocities(AbcG::V3fArraySample(extras.velocities));
        }
    }

    // Raises a write failure of the open file as the archive's own errors would be raised.
    void check_file() const {
        if (file && file->sink.failed()) throw std::runtime_error(file->sink.failure());
    }

    void add_fabric(const std::string& name, std::uint32_t sampling,
                    const std::vector<Vector3d>& positions, const std::vector<int>& corners,
                    const std::vector<int>& particles, const FabricUvs* fabric_uvs,
                    const FaceSets* sets) {
        FabricEntry entry;
        entry.xform = AbcG::OXform(archive->getTop(), name + "_xform", sampling);
        Alembic::AbcCoreAbstract::MetaData mesh_metadata;
        if (file_clockwise) {
            mesh_metadata.set(kReversedCornersKey, kReversedCornersValue);
        }
        entry.mesh = AbcG::OPolyMesh(entry.xform, name + "_mesh", mesh_metadata, sampling);
        entry.schema = entry.mesh.getSchema();
        entry.name = name;
        entry.particle_indices = particles;
        const std::vector<Imath::V3f> vertices = gather_vertices(particles, positions);
        std::vector<std::int32_t> faces = face_indices(particles, corners);
        if (file_clockwise) reverse_corners(faces);
        const std::vector<std::int32_t> counts(corners.size() / kCornersPerFace, kCornersPerFace);
        if (file_normals) entry.faces = faces;
        AbcG::OPolyMeshSchema::Sample sample{AbcG::P3fArraySample(vertices),
                                             AbcG::Int32ArraySample(faces),
                                             AbcG::Int32ArraySample(counts)};
        std::vector<Imath::V2f> uv_values;
        std::vector<std::uint32_t> uv_indices;
        if (fabric_uvs != nullptr) {
            for (const auto& uv : fabric_uvs->values) uv_values.emplace_back(uv[0], uv[1]);
            uv_indices = fabric_uvs->indices;
            if (file_clockwise) reverse_corners(uv_indices);
            sample.setUVs(AbcG::OV2fGeomParam::Sample(AbcG::V2fArraySample(uv_values),
                                                      AbcG::UInt32ArraySample(uv_indices),
                                                      AbcG::kFacevaryingScope));
        }
        const SampleExtras more = extras(entry, vertices, true);
        add_extras(sample, more);
        entry.schema.set(sample);
        // Static: the faces of a set do not change over the cache. The schema keeps them.
        if (sets != nullptr) {
            for (const auto& [set_name, members] : *sets) {
                AbcG::OFaceSet set = entry.schema.createFaceSet(set_name);
                set.getSchema().set(AbcG::OFaceSetSchema::Sample(AbcG::Int32ArraySample(members)));
            }
        }
        fabric_entries.push_back(std::move(entry));
    }

    // Completes and closes the file; false (with the reason in `failure`) if writing failed.
    bool close(std::string& failure) {
        fabric_entries.clear();
        archive.reset();
        if (!file) return true;
        const bool written = file->sink.finish();
        if (!written) failure = file->sink.failure();
        file.reset();
        return written;
    }
};

AlembicExporter::AlembicExporter() : impl_(std::make_unique<Impl>()) {}

AlembicExporter::~AlembicExporter() {
    std::string ignored;  // nowhere to report it: the caller has dropped the exporter
    impl_->close(ignored);
}

bool AlembicExporter::open(const std::string& path, const std::vector<std::string>& names,
                           const std::vector<Vector3d>& global_positions,
                           const std::vector<std::vector<int>>& global_indices,
                           const std::vector<std::vector<int>>& particle_indices) {
    if (global_indices.size() != names.size() || particle_indices.size() != names.size()) {
        throw std::runtime_error(
            "names, global_indices_list, and particle_indices_list must have the same length");
    }
    for (std::size_t f = 0; f < names.size(); ++f) {
        check_particles(particle_indices[f], global_positions.size(), names[f]);
    }
    check_uvs(names, global_indices);
    check_face_sets(names, global_indices);
    try {
        // Built aside first: if the file cannot be created, the open file (if any) stays.
        auto file = std::make_unique<CacheFile>(path);
        Alembic::AbcCoreAbstract::MetaData metadata;
        for (const auto& [key, value] : impl_->metadata) metadata.set(key, value);
        Alembic::Abc::OArchive created(
            Alembic::AbcCoreOgawa::WriteArchive()(&file->stream, metadata),
            Alembic::Abc::ErrorHandler::kThrowPolicy);
        if (file->sink.failed()) throw std::runtime_error(file->sink.failure());
        impl_->archive = std::move(created);
        std::unique_ptr<CacheFile> previous = std::exchange(impl_->file, std::move(file));
        const std::uint32_t sampling = impl_->archive->addTimeSampling(
            AbcG::TimeSampling(impl_->seconds_per_sample, kStartTime));
        // Destroying the previous file's objects completes that file.
        impl_->fabric_entries.clear();
        impl_->file_normals = impl_->write_normals;
        impl_->file_velocities = impl_->write_velocities;
        impl_->file_clockwise = impl_->clockwise_fronts;
        impl_->file_seconds_per_sample = impl_->seconds_per_sample;
        if (previous && !previous->sink.finish()) {
            throw std::runtime_error(previous->sink.failure());
        }
        previous.reset();
        const std::vector<std::string> objects = object_names(names);
        for (std::size_t f = 0; f < names.size(); ++f) {
            const bool has_uvs = f < impl_->uvs.size() && impl_->uvs[f].has_value();
            const bool has_sets = f < impl_->face_sets.size() && impl_->face_sets[f].has_value();
            impl_->add_fabric(objects[f], sampling, global_positions, global_indices[f],
                              particle_indices[f], has_uvs ? &*impl_->uvs[f] : nullptr,
                              has_sets ? &*impl_->face_sets[f] : nullptr);
        }
        impl_->check_file();
        return true;
    } catch (const std::exception& e) {
        Logger::error(std::string("Alembic Exception: ") + e.what());
        return false;
    }
}

void AlembicExporter::write_frame(const std::vector<Vector3d>& global_positions, double /*time*/) {
    // Every fabric is checked before any is written, so a bad call adds no partial frame.
    for (const auto& entry : impl_->fabric_entries) {
        check_particles(entry.particle_indices, global_positions.size(), entry.name);
    }
    for (auto& entry : impl_->fabric_entries) {
        const std::vector<Imath::V3f> vertices =
            gather_vertices(entry.particle_indices, global_positions);
        AbcG::OPolyMeshSchema::Sample sample{AbcG::P3fArraySample(vertices)};
        const SampleExtras more = impl_->extras(entry, vertices, false);
        Impl::add_extras(sample, more);
        entry.schema.set(sample);
    }
    impl_->check_file();
}

void AlembicExporter::set_seconds_per_sample(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0.0) {
        throw std::invalid_argument("seconds per sample must be a positive finite number, got " +
                                    std::to_string(seconds));
    }
    impl_->seconds_per_sample = seconds;
}

double AlembicExporter::get_seconds_per_sample() const {
    return impl_->seconds_per_sample;
}

void AlembicExporter::check_uvs(const std::vector<std::string>& names,
                                const std::vector<std::vector<int>>& global_indices) const {
    const auto& uvs = impl_->uvs;
    if (uvs.empty()) return;
    if (uvs.size() != names.size()) {
        throw std::invalid_argument("UVs are set for " + std::to_string(uvs.size()) +
                                    " fabrics, but the cache is opened with " +
                                    std::to_string(names.size()));
    }
    for (std::size_t f = 0; f < names.size(); ++f) {
        if (uvs[f] && uvs[f]->indices.size() != global_indices[f].size()) {
            throw std::invalid_argument(
                "fabric '" + names[f] + "' has " + std::to_string(global_indices[f].size()) +
                " triangle corners but " + std::to_string(uvs[f]->indices.size()) + " UV indices");
        }
    }
}

void AlembicExporter::set_fabric_uvs(std::vector<std::optional<FabricUvs>> uvs) {
    for (std::size_t f = 0; f < uvs.size(); ++f) {
        if (!uvs[f]) continue;
        for (const auto& uv : uvs[f]->values) {
            if (!std::isfinite(uv[0]) || !std::isfinite(uv[1])) {
                throw std::invalid_argument("UVs of fabric " + std::to_string(f) +
                                            " hold a value that is not finite");
            }
        }
        for (const std::uint32_t k : uvs[f]->indices) {
            if (k >= uvs[f]->values.size()) {
                throw std::invalid_argument("UV index " + std::to_string(k) + " of fabric " +
                                            std::to_string(f) + " out of range for " +
                                            std::to_string(uvs[f]->values.size()) + " values");
            }
        }
    }
    impl_->uvs = std::move(uvs);
}

void AlembicExporter::check_face_sets(const std::vector<std::string>& names,
                                      const std::vector<std::vector<int>>& global_indices) const {
    const auto& sets = impl_->face_sets;
    if (sets.empty()) return;
    if (sets.size() != names.size()) {
        throw std::invalid_argument("face sets are set for " + std::to_string(sets.size()) +
                                    " fabrics, but the cache is opened with " +
                                    std::to_string(names.size()));
    }
    for (std::size_t f = 0; f < names.size(); ++f) {
        if (!sets[f]) continue;
        const auto faces = static_cast<std::int64_t>(global_indices[f].size() / kCornersPerFace);
        for (const auto& [set_name, members] : *sets[f]) {
            for (const std::int32_t k : members) {
                if (k >= faces) {
                    throw std::invalid_argument("face " + std::to_string(k) + " of face set '" +
                                                set_name + "' is past the " +
                                                std::to_string(faces) + " faces of fabric '" +
                                                names[f] + "'");
                }
            }
        }
    }
}

void AlembicExporter::set_fabric_face_sets(std::vector<std::optional<FaceSets>> face_sets) {
    for (std::size_t f = 0; f < face_sets.size(); ++f) {
        if (!face_sets[f]) continue;
        std::set<std::string> seen;
        for (const auto& [set_name, members] : *face_sets[f]) {
            const std::string where = "face set '" + set_name + "' of fabric " + std::to_string(f);
            // Alembic separates the parts of an object's path with '/'.
            if (set_name.empty() || set_name.find('/') != std::string::npos) {
                throw std::invalid_argument(where + ": a name must be non-empty without '/'");
            }
            if (!seen.insert(set_name).second) throw std::invalid_argument(where + " repeats");
            for (const std::int32_t k : members) {
                if (k < 0) throw std::invalid_argument(where + " holds a negative face");
            }
        }
    }
    impl_->face_sets = std::move(face_sets);
}

void AlembicExporter::set_clockwise_fronts(bool on) { impl_->clockwise_fronts = on; }

bool AlembicExporter::get_clockwise_fronts() const { return impl_->clockwise_fronts; }

void AlembicExporter::set_write_normals(bool on) {
    impl_->write_normals = on;
}

bool AlembicExporter::get_write_normals() const {
    return impl_->write_normals;
}

void AlembicExporter::set_write_velocities(bool on) {
    impl_->write_velocities = on;
}

bool AlembicExporter::get_write_velocities() const {
    return impl_->write_velocities;
}

void AlembicExporter::set_metadata(std::map<std::string, std::string> metadata) {
    for (const auto& [key, value] : metadata) {
        if (key.empty()) throw std::invalid_argument("metadata keys must not be empty");
        check_metadata_text(key, "key");
        check_metadata_text(value, "value");
    }
    impl_->metadata = std::move(metadata);
}

const std::map<std::string, std::string>& AlembicExporter::get_metadata() const {
    return impl_->metadata;
}

void AlembicExporter::close() {
    std::string failure;
    if (!impl_->close(failure)) throw std::runtime_error(failure);
}

}  // namespace Brova
