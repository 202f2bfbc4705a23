/*
 * Summarises an Ogawa cache in two passes over the same code: once in a child process as a trial,
 * then in this process for the result. Each pass opens the archive, copies its metadata and time
 * samplings, and walks the object tree from the top. Every object found is matched against the
 * known schemas, which decides how its sample count, time range, sizes and attribute names are
 * filled in. Fields that do not apply to a kind keep their defaults.
 */
#include "io/alembic_contents.h"

#include <Alembic/AbcCoreOgawa/All.h>
#include <Alembic/AbcGeom/All.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include "io/isolated_check.h"
#include "io/ogawa_file.h"

namespace Brova {

namespace AbcG = Alembic::AbcGeom;

namespace {

// Longest a cache may take to read in the child that checks it first.
constexpr int kCheckSeconds = 600;

// Works for any schema with a sample count and a time sampling. The early return keeps samples - 1
// from wrapping around at zero, and leaves both times at 0. With 48 samples at 1/24 s from 0,
// last_time is the time of index 47, about 1.958.
template <typename Schema>
void describe_samples(Schema& schema, AlembicContents::Object& out) {
    out.samples = schema.getNumSamples();
    if (out.samples == 0) return;
    const AbcG::TimeSamplingPtr sampling = schema.getTimeSampling();
    out.first_time = sampling->getSampleTime(0);
    out.last_time = sampling->getSampleTime(static_cast<AbcG::index_t>(out.samples - 1));
}

// Collects names from the property headers only, so no values are read. The compound is not valid
// when the schema carries no such parameters.
void describe_arbitrary(const AbcG::ICompoundProperty& arbitrary, AlembicContents::Object& out) {
    if (!arbitrary.valid()) return;
    for (std::size_t i = 0; i < arbitrary.getNumProperties(); ++i) {
        out.attributes.push_back(arbitrary.getPropertyHeader(i).getName());
    }
}

// Vertices and faces at the first sample, and which attributes the mesh carries.
template <typename Schema>
void describe_mesh(Schema& schema, AlembicContents::Object& out) {
    // Must come first: it sets out.samples, which guards the read of sample 0 below.
    describe_samples(schema, out);
    if (out.samples > 0) {
        typename Schema::Sample sample;
        schema.get(sample, AbcG::ISampleSelector(AbcG::index_t{0}));
        // Either array pointer can be null, in which case the count stays 0. The face total is the
        // number of entries in the face counts array, one per polygon.
        if (sample.getPositions()) out.vertices = sample.getPositions()->size();
        if (sample.getFaceCounts()) out.faces = sample.getFaceCounts()->size();
    }
    if (schema.getUVsParam().valid()) out.attributes.push_back("uv");
    // Resolved at compile time, since the subdivision schema has no normals parameter and a plain
    // if would not compile for it.
    if constexpr (std::is_same_v<Schema, AbcG::IPolyMeshSchema>) {
        if (schema.getNormalsParam().valid()) out.attributes.push_back("N");
    }
    if (schema.getVelocitiesProperty().valid()) out.attributes.push_back("velocities");
    describe_arbitrary(schema.getArbGeomParams(), out);
}

// Tests the header against one schema after another. kWrapExisting makes the typed object wrap the
// one already open instead of looking up a child by name. An object that matches nothing keeps an
// empty kind, yet still gets its path and is walked for children.
void describe_object(const AbcG::IObject& object, AlembicContents::Object& out) {
    const AbcG::ObjectHeader& header = object.getHeader();
    out.path = object.getFullName();
    if (AbcG::IXform::matches(header)) {
        out.kind = "Xform";
        AbcG::IXform xform(object, AbcG::kWrapExisting);
        describe_samples(xform.getSchema(), out);
    } else if (AbcG::IPolyMesh::matches(header)) {
        out.kind = "PolyMesh";
        AbcG::IPolyMesh mesh(object, AbcG::kWrapExisting);
        describe_mesh(mesh.getSchema(), out);
    } else if (AbcG::ISubD::matches(header)) {
        out.kind = "SubD";
        AbcG::ISubD mesh(object, AbcG::kWrapExisting);
        describe_mesh(mesh.getSchema(), out);
    } else if (AbcG::IPoints::matches(header)) {
        out.kind = "Points";
        AbcG::IPoints points(object, AbcG::kWrapExisting);
        describe_samples(points.getSchema(), out);
    } else if (AbcG::ICurves::matches(header)) {
        out.kind = "Curves";
        AbcG::ICurves curves(object, AbcG::kWrapExisting);
        describe_samples(curves.getSchema(), out);
    } else if (AbcG::INuPatch::matches(header)) {
        out.kind = "NuPatch";
        AbcG::INuPatch patch(object, AbcG::kWrapExisting);
        describe_samples(patch.getSchema(), out);
    } else if (AbcG::ICamera::matches(header)) {
        out.kind = "Camera";
        AbcG::ICamera camera(object, AbcG::kWrapExisting);
        describe_samples(camera.getSchema(), out);
    } else if (AbcG::IFaceSet::matches(header)) {
        out.kind = "FaceSet";
        AbcG::IFaceSet set(object, AbcG::kWrapExisting);
        describe_samples(set.getSchema(), out);
        // Here faces counts the members listed in the set, not the faces of the mesh it belongs
        // to.
        if (out.samples > 0) {
            AbcG::IFaceSetSchema::Sample sample;
            set.getSchema().get(sample, AbcG::ISampleSelector(AbcG::index_t{0}));
            if (sample.getFaces()) out.faces = sample.getFaces()->size();
        }
    } else if (AbcG::ILight::matches(header)) {
        // Only the kind is recorded, so samples stays 0 for a light whatever the cache stores.
        out.kind = "Light";
    }
}

// Adds each child before descending into it, which gives the parents-first order: /a, /a/b, then
// /c. The object passed in is not listed itself, so the archive's top never appears.
void walk(const AbcG::IObject& object, std::vector<AlembicContents::Object>& out) {
    for (std::size_t i = 0; i < object.getNumChildren(); ++i) {
        const AbcG::IObject child = object.getChild(i);
        AlembicContents::Object entry;
        describe_object(child, entry);
        out.push_back(std::move(entry));
        walk(child, out);
    }
}

AlembicContents::TimeSampling describe_sampling(AbcG::IArchive& archive, std::uint32_t i) {
    AlembicContents::TimeSampling out;
    const AbcG::TimeSamplingPtr sampling = archive.getTimeSampling(i);
    const AbcG::TimeSamplingType type = sampling->getTimeSamplingType();
    out.type = type.isUniform() ? "uniform" : type.isCyclic() ? "cyclic" : "acyclic";
    const std::vector<double>& stored = sampling->getStoredTimes();
    out.start = stored.empty() ? 0.0 : stored.front();
    // Acyclic times have no cycle length to report. For a uniform sampling at 24 samples a second
    // this is 1/24.
    out.step = type.isAcyclic() ? 0.0 : type.getTimePerCycle();
    out.samples = static_cast<std::size_t>(archive.getMaxNumSamplesForTimeSamplingIndex(i));
    return out;
}

AlembicContents read_unchecked(const std::string& path) {
    AlembicContents contents;
    try {
        AbcG::IArchive archive(Alembic::AbcCoreOgawa::ReadArchive(), path);
        const Alembic::AbcCoreAbstract::MetaData& metadata = archive.getPtr()->getMetaData();
        for (auto it = metadata.begin(); it != metadata.end(); ++it) {
            contents.metadata[it->first] = it->second;
        }
        for (std::uint32_t i = 0; i < archive.getNumTimeSamplings(); ++i) {
            contents.time_samplings.push_back(describe_sampling(archive, i));
        }
        walk(archive.getTop(), contents.objects);
    } catch (const std::exception& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
    return contents;
}

}  // namespace

AlembicContents read_alembic_contents(const std::string& path) {
    check_ogawa_file(path);
    // The result is discarded here because the child only shows that the whole read completes
    // within the time limit. It runs the same function as the real read below, so both touch the
    // same parts of the file; a new read step belongs in read_unchecked to keep that true.
    check_in_child([&] { read_unchecked(path); }, path, kCheckSeconds);
    return read_unchecked(path);
}

}  // namespace Brova
