#include "scene/state_serializer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "collision/capsule_collider.h"
#include "collision/mesh_collider.h"
#include "collision/plane_collider.h"
#include "collision/sphere_collider.h"
#include "engine/solver.h"
#include "engine/world.h"
#include "io/atomic_file.h"
#include "io/crc32.h"
#include "io/logger.h"
#include "io/regular_file.h"

namespace Brova {

namespace {

// Layout (little-endian, no padding): 32-byte header, 64-byte world block, collider count and
// records, 56 bytes per particle, constraint count and one multiplier per main-list entry.
// Then optional tagged records (4-byte tag, 32-bit payload size, payload) of what a resumed run
// needs beyond that to repeat the saving run exactly; readers skip the tags they do not know,
// and readers that predate them ignore everything after the multipliers.
constexpr char kMagic[6] = {'B', 'R', 'O', 'V', 'A', '\0'};
constexpr std::uint8_t kFormatVersion = 2;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kVersionOffset = 6;
constexpr std::size_t kFrameOffset = 8;
constexpr std::size_t kTimestampOffset = 12;
constexpr std::size_t kParticleCountOffset = 20;
constexpr std::size_t kCrcOffset = 24;
// Room for a typical scene up front, so assembling the file rarely reallocates.
constexpr std::size_t kInitialBufferBytes = 1u << 20;
// Record sizes, for the largest file a set-up can take.
constexpr std::size_t kWorldBytes = 64;
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kParticleBytes = 56;
constexpr std::size_t kMultiplierBytes = 8;
// Placement (2 x (3 + 4) doubles), name size, type, friction, and the largest shape (capsule).
constexpr std::size_t kLargestColliderBytes = 14 * 8 + 4 + 1 + 8 + 7 * 8;
// Room for the collider names, the only part of a state file whose size the set-up does not
// fix; names are a few bytes, so this is far beyond any saved file.
constexpr std::size_t kNameAllowanceBytes = std::size_t{16} << 20;
// The continuous pass's untangling schedule: crossings at the last look (64-bit, -1: not
// looked yet) and the frames since (32-bit). Written only once it has looked, so a set-up
// without that pass saves the same bytes as before the record existed.
constexpr char kScheduleTag[4] = {'U', 'N', 'T', 'G'};
constexpr std::size_t kRecordHeadBytes = 8;
constexpr std::uint32_t kScheduleBytes = 12;
// A frame counter the next update could not advance without overflowing.
constexpr std::uint32_t kLargestLoadableFrame = std::numeric_limits<std::int32_t>::max() - 1;

enum ColliderType : std::uint8_t { kSphere = 0, kPlane = 1, kCapsule = 2, kMesh = 3 };

// ---- writing ----

class ByteWriter {
public:
    ByteWriter() { bytes_.reserve(kInitialBufferBytes); }

    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back((v >> shift) & 0xFFu);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) {
        const auto bits = static_cast<std::uint64_t>(v);
        for (int shift = 0; shift < 64; shift += 8) bytes_.push_back((bits >> shift) & 0xFFu);
    }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int shift = 0; shift < 64; shift += 8) bytes_.push_back((bits >> shift) & 0xFFu);
    }
    void vec3(const Vector3d& v) {
        f64(v.x());
        f64(v.y());
        f64(v.z());
    }
    void quat(const Quaternion& q) {
        f64(q.x());
        f64(q.y());
        f64(q.z());
        f64(q.w());
    }
    void raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    void patch_u32(std::size_t offset, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_[offset + i] = (v >> (8 * i)) & 0xFFu;
    }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

void write_header(ByteWriter& out, const Solver& solver) {
    out.raw(kMagic, sizeof kMagic);
    out.u8(kFormatVersion);
    out.u8(0);
    out.u32(static_cast<std::uint32_t>(solver.get_frame()));
    out.f64(solver.get_time());
    out.i32(static_cast<std::int32_t>(solver.particle_count()));
    out.u32(0);  // crc, filled in once the whole file is assembled
    out.u32(0);
}

void write_world(ByteWriter& out, const World& world) {
    out.vec3(world.get_gravity());
    out.vec3(world.get_wind());
    out.f64(world.get_air_density());
    out.f64(world.get_thickness());
}

void write_collider(ByteWriter& out, const Collider& collider) {
    out.vec3(collider.get_position());
    out.quat(collider.get_rotation());
    out.vec3(collider.get_previous_position());
    out.quat(collider.get_previous_rotation());
    const std::string& name = collider.get_name();
    out.u32(static_cast<std::uint32_t>(name.size()));
    out.raw(name.data(), name.size());
    switch (collider.shape()) {
        case Collider::Shape::kSphere: {
            const auto& sphere = static_cast<const SphereCollider&>(collider);
            out.u8(kSphere);
            out.f64(collider.get_friction());
            out.vec3(sphere.get_center());
            out.f64(sphere.get_radius());
            break;
        }
        case Collider::Shape::kPlane: {
            const auto& plane = static_cast<const PlaneCollider&>(collider);
            out.u8(kPlane);
            out.f64(collider.get_friction());
            out.vec3(plane.get_origin());
            out.vec3(plane.get_normal());
            break;
        }
        case Collider::Shape::kCapsule: {
            const auto& capsule = static_cast<const CapsuleCollider&>(collider);
            out.u8(kCapsule);
            out.f64(collider.get_friction());
            out.vec3(capsule.get_start());
            out.vec3(capsule.get_end());
            out.f64(capsule.get_radius());
            break;
        }
        case Collider::Shape::kMesh:
            // Mesh colliders store placement only: their vertices come from the rebuilt set-up.
            out.u8(kMesh);
            out.f64(collider.get_friction());
            break;
    }
}

void write_records(ByteWriter& out, const Solver& solver) {
    const Untangler::Schedule schedule = solver.phases().continuous.untangling_schedule();
    if (schedule.crossings < 0) return;
    out.raw(kScheduleTag, sizeof kScheduleTag);
    out.u32(kScheduleBytes);
    out.i64(schedule.crossings);
    out.i32(schedule.frames_since_look);
}

// ---- reading ----

// Reads fields in order and refuses any that would extend past the end of the data.
class ByteReader {
public:
    ByteReader(const std::string& bytes, std::size_t offset) : bytes_(bytes), pos_(offset) {}

    bool u8(std::uint8_t& v) {
        if (remaining() < 1) return false;
        v = byte();
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (remaining() < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
        return true;
    }
    bool f64(double& v) {
        if (remaining() < 8) return false;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
        std::memcpy(&v, &bits, sizeof v);
        return true;
    }
    bool i64(std::int64_t& v) {
        if (remaining() < 8) return false;
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>(byte()) << (8 * i);
        v = static_cast<std::int64_t>(bits);
        return true;
    }
    bool skip(std::size_t size) {
        if (remaining() < size) return false;
        pos_ += size;
        return true;
    }
    bool vec3(Vector3d& v) { return f64(v.x()) && f64(v.y()) && f64(v.z()); }
    bool quat(Quaternion& q) { return f64(q.x()) && f64(q.y()) && f64(q.z()) && f64(q.w()); }
    bool text(std::size_t size, std::string& s) {
        if (remaining() < size) return false;
        s.assign(bytes_, pos_, size);
        pos_ += size;
        return true;
    }

    std::size_t remaining() const { return bytes_.size() - pos_; }

private:
    std::uint8_t byte() { return static_cast<std::uint8_t>(bytes_[pos_++]); }

    const std::string& bytes_;
    std::size_t pos_;
};

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    ByteReader(bytes, offset).u32(v);
    return v;
}

double f64_at(const std::string& bytes, std::size_t offset) {
    double v = 0.0;
    ByteReader(bytes, offset).f64(v);
    return v;
}

// The first `limit` bytes of the file (all of it by default); throws when it cannot be opened
// or is no regular file. Returns false, having logged why, when the file is larger than
// `largest`.
bool read_file(const std::string& path, std::string& bytes, std::size_t limit = SIZE_MAX,
               std::uint64_t largest = UINT64_MAX) {
    RegularFile file(path);
    if (!file.is_open()) throw std::runtime_error("File not found.");
    if (file.size() > largest) {
        Logger::error("State file too large for this set-up: " + std::to_string(file.size()) +
                      " bytes rather than at most " + std::to_string(largest));
        return false;
    }
    if (!file.read(bytes, limit)) throw std::runtime_error("File not found.");
    return true;
}

// The largest file that could match the set-up: anything beyond it is refused before it is
// read, so no path (a huge or sparse file) can make the load allocate without bound.
std::uint64_t largest_state_file(const Solver& solver, const World& world) {
    return kHeaderSize + kWorldBytes + kCountBytes +
           world.get_colliders().size() * std::uint64_t{kLargestColliderBytes} +
           kNameAllowanceBytes + solver.particle_count() * std::uint64_t{kParticleBytes} +
           kCountBytes +
           solver.constraints().get_constraints().size() * std::uint64_t{kMultiplierBytes} +
           kRecordHeadBytes + kScheduleBytes;
}

std::string count_mismatch(const char* what, long long in_file, long long here) {
    return std::string(what) + ": '" + std::to_string(in_file) + "' rather than '" +
           std::to_string(here) + "'";
}

enum class Outcome { kOk, kTruncated, kRejected };

// The collider in the set-up's slot as the shape the file names; logs and gives null when the
// slot holds another shape.
template <typename Kind>
Kind* slot_as(Collider& collider, Collider::Shape shape, const char* kind) {
    if (collider.shape() == shape) return static_cast<Kind*>(&collider);
    Logger::error(std::string("Missing collider slot for ") + kind + ".");
    return nullptr;
}

// Outcome of one collider record; on kRejected the reason has been logged.
Outcome read_collider(ByteReader& in, Collider& collider) {
    Vector3d position, previous_position;
    Quaternion rotation, previous_rotation;
    std::uint32_t name_size = 0;
    std::string name;
    std::uint8_t type = 0;
    double friction = 0.0;
    if (!(in.vec3(position) && in.quat(rotation) && in.vec3(previous_position) &&
          in.quat(previous_rotation) && in.u32(name_size) && in.text(name_size, name) &&
          in.u8(type) && in.f64(friction))) {
        return Outcome::kTruncated;
    }
    collider.set_placement(position, rotation, previous_position, previous_rotation);
    collider.set_name(name);
    collider.set_friction(friction);

    switch (type) {
        case kSphere: {
            Vector3d center;
            double radius = 0.0;
            if (!(in.vec3(center) && in.f64(radius))) return Outcome::kTruncated;
            auto* sphere = slot_as<SphereCollider>(collider, Collider::Shape::kSphere, "sphere");
            if (!sphere) return Outcome::kRejected;
            sphere->set_center(center);
            sphere->set_radius(radius);
            return Outcome::kOk;
        }
        case kPlane: {
            Vector3d origin, normal;
            if (!(in.vec3(origin) && in.vec3(normal))) return Outcome::kTruncated;
            auto* plane = slot_as<PlaneCollider>(collider, Collider::Shape::kPlane, "plane");
            if (!plane) return Outcome::kRejected;
            plane->set_origin(origin);
            plane->set_normal(normal);
            return Outcome::kOk;
        }
        case kCapsule: {
            Vector3d start, end;
            double radius = 0.0;
            if (!(in.vec3(start) && in.vec3(end) && in.f64(radius))) return Outcome::kTruncated;
            auto* capsule =
                slot_as<CapsuleCollider>(collider, Collider::Shape::kCapsule, "capsule");
            if (!capsule) return Outcome::kRejected;
            capsule->set_start(start);
            capsule->set_end(end);
            capsule->set_radius(radius);
            return Outcome::kOk;
        }
        case kMesh: {
            auto* mesh = slot_as<MeshCollider>(collider, Collider::Shape::kMesh, "mesh");
            if (!mesh) return Outcome::kRejected;
            // move() places the world vertices; it also shifts the placement into the previous
            // one, so the saved previous placement is put back afterwards. Without that the
            // collider's velocity, and so its friction, would differ from the saved run's.
            mesh->move(position, rotation);
            mesh->set_placement(position, rotation, previous_position, previous_rotation);
            return Outcome::kOk;
        }
        default:
            Logger::error("Unknown collider type in save file: " + std::to_string(type));
            return Outcome::kRejected;
    }
}

Outcome read_world(ByteReader& in, World& world) {
    Vector3d gravity, wind;
    double air_density = 0.0, thickness = 0.0;
    if (!(in.vec3(gravity) && in.vec3(wind) && in.f64(air_density) && in.f64(thickness))) {
        return Outcome::kTruncated;
    }
    world.set_gravity(gravity);
    world.set_wind(wind);
    world.set_air_density(air_density);
    world.set_thickness(thickness);
    return Outcome::kOk;
}

Outcome read_colliders(ByteReader& in, World& world) {
    std::uint32_t count = 0;
    if (!in.u32(count)) return Outcome::kTruncated;
    const auto& colliders = world.get_colliders();
    if (count > colliders.size()) {
        Logger::error(count_mismatch("Not enough collider slots", count, colliders.size()));
        return Outcome::kRejected;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const Outcome outcome = read_collider(in, *colliders[i]);
        if (outcome != Outcome::kOk) return outcome;
    }
    return Outcome::kOk;
}

Outcome read_particles(ByteReader& in, std::int32_t count, Solver& solver) {
    auto& particles = solver.get_particles();
    if (count < 0 || static_cast<std::size_t>(count) != particles.size()) {
        Logger::error(count_mismatch("Particles size mismatch", count, particles.size()));
        return Outcome::kRejected;
    }
    for (Particle& p : particles) {
        if (!(in.vec3(p.position) && in.vec3(p.old_position) && in.f64(p.inverse_mass))) {
            return Outcome::kTruncated;
        }
    }
    return Outcome::kOk;
}

Outcome read_multipliers(ByteReader& in, Solver& solver) {
    std::uint32_t count = 0;
    if (!in.u32(count)) return Outcome::kTruncated;
    const auto& constraints = solver.constraints().get_constraints();
    if (count != constraints.size()) {
        Logger::error(count_mismatch("Constraints size mismatch", count, constraints.size()));
        return Outcome::kRejected;
    }
    for (const auto& constraint : constraints) {
        double lambda = 0.0;
        if (!in.f64(lambda)) return Outcome::kTruncated;
        constraint->set_lambda(lambda);
    }
    return Outcome::kOk;
}

// The tagged records after the multipliers. A record the file ends inside, or a schedule of
// another size, is left unread: the run then untangles as one resumed from an older file.
void read_records(ByteReader& in, Solver& solver) {
    Untangler::Schedule schedule;  // unknown: the resumed run looks at its first frame
    std::string tag;
    std::uint32_t size = 0;
    while (in.text(sizeof kScheduleTag, tag) && in.u32(size) && in.remaining() >= size) {
        if (size == kScheduleBytes && std::memcmp(tag.data(), kScheduleTag, 4) == 0) {
            std::int64_t crossings = -1;
            std::uint32_t since = 0;
            in.i64(crossings);
            in.u32(since);
            if (crossings >= 0 && since <= static_cast<std::uint32_t>(INT32_MAX)) {
                schedule = {crossings, static_cast<int>(since)};
            }
        } else {
            in.skip(size);
        }
    }
    solver.phases().continuous.restore_untangling_schedule(schedule);
}

// ---- describing ----

// Rotation, previous position and previous rotation of a collider record, after its position.
constexpr std::size_t kPlacementRestBytes = 4 * 8 + 3 * 8 + 4 * 8;
// Type code and friction of a collider record, after its name.
constexpr std::size_t kColliderKindBytes = 1 + 8;
// Shape values after the friction: centre and radius, origin and normal, ends and radius.
constexpr std::size_t kSphereShapeBytes = 4 * 8;
constexpr std::size_t kPlaneShapeBytes = 6 * 8;
constexpr std::size_t kCapsuleShapeBytes = 7 * 8;
// How much of a file is read at a time when describing it.
constexpr std::size_t kWindowBytes = std::size_t{1} << 20;

// A regular file read at any offset. RegularFile reads a prefix only; describing a state file
// needs its far end too (the constraint count, the checksum of every byte), for files of any
// size, without holding them in memory.
class PositionedFile {
public:
    explicit PositionedFile(const std::string& path) {
        // Non-blocking, so that opening a FIFO returns at once; it is refused just below.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        struct stat info;
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return;
        open_ = true;
        size_ = static_cast<std::uint64_t>(info.st_size);
    }
    ~PositionedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PositionedFile(const PositionedFile&) = delete;
    PositionedFile& operator=(const PositionedFile&) = delete;

    bool is_open() const { return open_; }
    // Size when opened.
    std::uint64_t size() const { return size_; }
    // `count` bytes from `offset`; false when they lie past the size or cannot all be read.
    bool read(std::uint64_t offset, std::size_t count, std::string& out) const {
        if (offset > size_ || count > size_ - offset) return false;
        out.resize(count);
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n =
                ::pread(fd_, out.data() + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_ = -1;
    bool open_ = false;
    std::uint64_t size_ = 0;
};

// Reads a file front to back through a window, so that small records cost no system call each.
class FileCursor {
public:
    FileCursor(const PositionedFile& file, std::uint64_t offset) : file_(file), offset_(offset) {}

    // The next `count` bytes; false when the file ends first.
    bool take(std::size_t count, std::string& out) {
        if (!fits(count)) return false;
        out.clear();
        out.reserve(count);
        while (out.size() < count) {
            if (used_ == window_.size() && !refill()) return false;
            const std::size_t piece = std::min(count - out.size(), window_.size() - used_);
            out.append(window_, used_, piece);
            used_ += piece;
            offset_ += piece;
        }
        return true;
    }
    bool skip(std::uint64_t count) {
        if (!fits(count)) return false;
        if (count <= window_.size() - used_) {
            used_ += static_cast<std::size_t>(count);
        } else {
            window_.clear();
            used_ = 0;
        }
        offset_ += count;
        return true;
    }

private:
    bool fits(std::uint64_t count) const {
        return offset_ <= file_.size() && count <= file_.size() - offset_;
    }
    bool refill() {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(file_.size() - offset_, kWindowBytes));
        used_ = 0;
        return size > 0 && file_.read(offset_, size, window_);
    }

    const PositionedFile& file_;
    std::uint64_t offset_;
    std::string window_;  // the bytes from offset_ - used_ on
    std::size_t used_ = 0;
};

// The CRC-32 of io/crc32.h, continued over pieces: start from kCrcStart and complement the
// last result. io's crc32 takes its whole input at once, which a large file need not be.
constexpr std::uint32_t kCrcStart = 0xFFFFFFFFu;

std::uint32_t crc32_continue(std::uint32_t crc, const std::string& piece) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
            t[n] = c;
        }
        return t;
    }();
    for (const char byte : piece) {
        crc = table[(crc ^ static_cast<std::uint8_t>(byte)) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

// The file's checksum as load checks it: over every byte, its own field read as zero.
StateFileInfo::Checksum check_sum(const PositionedFile& file, std::uint32_t stored,
                                  std::uint64_t limit) {
    if (file.size() > limit) return StateFileInfo::Checksum::kNotChecked;
    std::uint32_t crc = kCrcStart;
    std::string piece;
    for (std::uint64_t offset = 0; offset < file.size(); offset += piece.size()) {
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(file.size() - offset, kWindowBytes));
        // A file that shrank since it was opened no longer holds what was summed.
        if (!file.read(offset, size, piece)) return StateFileInfo::Checksum::kWrong;
        for (std::uint64_t at = kCrcOffset; at < kCrcOffset + 4; ++at) {
            if (at >= offset && at < offset + size)
                piece[static_cast<std::size_t>(at - offset)] = 0;
        }
        crc = crc32_continue(crc, piece);
    }
    return (crc ^ kCrcStart) == stored ? StateFileInfo::Checksum::kOk
                                       : StateFileInfo::Checksum::kWrong;
}

std::string collider_type_name(std::uint8_t type) {
    switch (type) {
        case kSphere:
            return "sphere";
        case kPlane:
            return "plane";
        case kCapsule:
            return "capsule";
        case kMesh:
            return "mesh";
        default:
            return "type " + std::to_string(type);
    }
}

std::uint64_t shape_bytes(std::uint8_t type) {
    switch (type) {
        case kSphere:
            return kSphereShapeBytes;
        case kPlane:
            return kPlaneShapeBytes;
        case kCapsule:
            return kCapsuleShapeBytes;
        default:
            return 0;  // a mesh stores its placement only; an unknown type is read as one
    }
}

bool describe_collider(FileCursor& in, StateColliderRecord& record) {
    std::string bytes;
    std::uint32_t name_size = 0;
    std::uint8_t type = 0;
    if (!(in.take(3 * 8, bytes) && ByteReader(bytes, 0).vec3(record.position) &&
          in.skip(kPlacementRestBytes) && in.take(kCountBytes, bytes) &&
          ByteReader(bytes, 0).u32(name_size) && in.take(name_size, record.name) &&
          in.take(kColliderKindBytes, bytes))) {
        return false;
    }
    ByteReader kind(bytes, 0);
    kind.u8(type);
    kind.f64(record.friction);
    record.type = collider_type_name(type);
    return in.skip(shape_bytes(type));
}

// The records after the header; false when the file ends before the constraint count.
bool describe_body(FileCursor& in, StateFileInfo& info) {
    std::string bytes;
    if (!in.take(kWorldBytes, bytes)) return false;
    ByteReader world(bytes, 0);
    world.vec3(info.gravity);
    world.vec3(info.wind);
    world.f64(info.air_density);
    world.f64(info.thickness);
    std::uint32_t colliders = 0;
    if (!(in.take(kCountBytes, bytes) && ByteReader(bytes, 0).u32(colliders))) return false;
    for (std::uint32_t i = 0; i < colliders; ++i) {
        StateColliderRecord record;
        if (!describe_collider(in, record)) return false;
        info.colliders.push_back(std::move(record));
    }
    return in.skip(std::uint64_t{kParticleBytes} * info.particle_count) &&
           in.take(kCountBytes, bytes) && ByteReader(bytes, 0).u32(info.constraint_count);
}

}  // namespace

bool StateSerializer::save(const std::string& path, const Solver& solver, const World& world) {
    ByteWriter out;
    write_header(out, solver);
    write_world(out, world);
    const auto& colliders = world.get_colliders();
    out.u32(static_cast<std::uint32_t>(colliders.size()));
    for (const auto& collider : colliders) write_collider(out, *collider);
    for (const Particle& p : solver.get_particles()) {
        out.vec3(p.position);
        out.vec3(p.old_position);
        out.f64(p.inverse_mass);
    }
    const auto& constraints = solver.constraints().get_constraints();
    out.u32(static_cast<std::uint32_t>(constraints.size()));
    for (const auto& constraint : constraints) out.f64(constraint->get_lambda());
    write_records(out, solver);

    auto& bytes = out.bytes();
    out.patch_u32(kCrcOffset, crc32(bytes.data(), bytes.size()));

    AtomicFileWriter file(path);
    if (!file.is_open()) throw std::runtime_error("Invalid directory.");
    const auto result = file.commit(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (result == AtomicFileWriter::Result::kTargetRefused) {
        throw std::runtime_error("Invalid directory.");
    }
    return result == AtomicFileWriter::Result::kDone;
}

bool StateSerializer::load(const std::string& path, Solver& solver, World& world) {
    std::string bytes;
    if (!read_file(path, bytes, SIZE_MAX, largest_state_file(solver, world))) return false;
    if (bytes.size() < kHeaderSize) return false;
    if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
        Logger::error("Invalid magic number.");
        return false;
    }
    // The sum was taken with its own field zeroed; nothing reads that field afterwards, so it is
    // zeroed in place rather than in a copy of the whole file.
    const std::uint32_t stored_crc = u32_at(bytes, kCrcOffset);
    std::memset(bytes.data() + kCrcOffset, 0, 4);
    if (crc32(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) != stored_crc) {
        Logger::error("CRC mismatch.");
        return false;
    }
    const std::uint32_t frame = u32_at(bytes, kFrameOffset);
    if (frame > kLargestLoadableFrame) {
        Logger::error("Frame counter out of range: " + std::to_string(frame));
        return false;
    }
    // The clock is restored before the version is judged, as older readers did.
    solver.set_frame(static_cast<int>(frame));
    solver.set_time(f64_at(bytes, kTimestampOffset));
    if (bytes[kVersionOffset] != kFormatVersion) {
        Logger::error("Version mismatch");
        return false;
    }
    const auto particle_count = static_cast<std::int32_t>(u32_at(bytes, kParticleCountOffset));

    ByteReader in(bytes, kHeaderSize);
    if (!(read_world(in, world) == Outcome::kOk && read_colliders(in, world) == Outcome::kOk &&
          read_particles(in, particle_count, solver) == Outcome::kOk &&
          read_multipliers(in, solver) == Outcome::kOk)) {
        return false;
    }
    read_records(in, solver);
    return true;
}

StateInfo StateSerializer::get_state_info(const std::string& path) {
    std::string bytes;
    read_file(path, bytes, kHeaderSize);
    if (bytes.size() < kHeaderSize) throw std::runtime_error("File too small");
    StateInfo info;
    info.version = bytes[kVersionOffset];
    info.frame = u32_at(bytes, kFrameOffset);
    info.timestamp = f64_at(bytes, kTimestampOffset);
    info.particle_count = static_cast<std::int32_t>(u32_at(bytes, kParticleCountOffset));
    return info;
}

StateFileInfo StateSerializer::read_state_info(const std::string& path,
                                               std::uint64_t checksum_limit) {
    PositionedFile file(path);
    if (!file.is_open()) throw std::runtime_error("File not found.");
    std::string header;
    const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kHeaderSize));
    if (!file.read(0, head, header)) throw std::runtime_error("File not found.");
    if (header.size() < sizeof kMagic || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
        throw std::invalid_argument("not a state file (it does not start with \"BROVA\")");
    }
    if (header.size() < kHeaderSize) {
        throw std::length_error(std::to_string(file.size()) + " bytes, shorter than its " +
                                std::to_string(kHeaderSize) + "-byte header");
    }
    StateFileInfo info;
    info.version = static_cast<std::uint8_t>(header[kVersionOffset]);
    info.frame = u32_at(header, kFrameOffset);
    info.timestamp = f64_at(header, kTimestampOffset);
    info.particle_count = u32_at(header, kParticleCountOffset);
    info.size = file.size();
    info.checksum = check_sum(file, u32_at(header, kCrcOffset), checksum_limit);
    FileCursor body(file, kHeaderSize);
    StateFileInfo described = info;
    if (describe_body(body, described)) {
        described.complete = true;
        return described;
    }
    return info;
}

std::string StateSerializer::magic() {
    return std::string(kMagic, sizeof kMagic);
}

}  // namespace Brova
