#include "scene/obj_exporter.h"

#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "cloth/cloth.h"
#include "engine/solver.h"
#include "io/atomic_file.h"

namespace Brova {

namespace {

// Every id must name a particle of the solver; checked before the file is touched so that
// a cloth from another solver neither reads stray memory nor leaves a half-written file.
void check_cloth_ids(const Cloth& cloth, const Solver& solver) {
    const std::size_t count = solver.particle_count();
    for (const std::int32_t id : cloth.particle_indices) {
        if (id < 0 || static_cast<std::size_t>(id) >= count) {
            throw std::out_of_range("cloth particle index " + std::to_string(id) +
                                    " out of range for " + std::to_string(count) + " particles");
        }
    }
}

// 1-based OBJ vertex number of each particle id: the first position of the id in the cloth's
// particle list.
std::unordered_map<std::int32_t, std::size_t> first_vertex_numbers(const Cloth& cloth) {
    std::unordered_map<std::int32_t, std::size_t> numbers;
    numbers.reserve(cloth.particle_indices.size());
    for (std::size_t k = 0; k < cloth.particle_indices.size(); ++k) {
        numbers.emplace(cloth.particle_indices[k], k + 1);
    }
    return numbers;
}

}  // namespace

void OBJExporter::export_obj(const std::string& filename, const Cloth& cloth,
                             const Solver& solver) {
    check_cloth_ids(cloth, solver);
    // The text is assembled first and replaces the file only once complete, so an export that
    // fails or is killed part-way leaves the previous file as it was.
    AtomicFileWriter file(filename);
    if (!file.is_open()) return;  // a file that cannot be created is skipped silently
    std::ostringstream out;
    // Numbers in the stream's default %g-style form, independent of the process locale.
    out.imbue(std::locale::classic());

    const std::vector<Particle>& particles = solver.get_particles();
    for (const std::int32_t id : cloth.particle_indices) {
        const Vector3d& x = particles[static_cast<std::size_t>(id)].position;
        out << "v " << x.x() << ' ' << x.y() << ' ' << x.z() << '\n';
    }

    const auto numbers = first_vertex_numbers(cloth);
    auto vertex_number = [&numbers](std::int32_t id) -> std::size_t {
        const auto it = numbers.find(id);
        return it == numbers.end() ? 1 : it->second;
    };
    for (const Triangle& t : cloth.triangles) {
        out << "f " << vertex_number(t.a) << ' ' << vertex_number(t.b) << ' ' << vertex_number(t.c)
            << '\n';
    }
    const std::string text = out.str();
    if (file.commit(text.data(), text.size()) == AtomicFileWriter::Result::kWriteFailed) {
        throw std::runtime_error("Could not write file: " + filename);
    }
}

}  // namespace Brova
