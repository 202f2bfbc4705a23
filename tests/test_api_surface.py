"""The Python surface of the simulation classes: bases, members, argument names and defaults,
result types, and which results are shared objects."""

import re

import numpy as np
import pytest

import _velmar_core as vc

# class -> (Python base, {member: [argument list of each overload, in overload order]}).
# An argument is "name" or "name=default"; "arg0" is a positional-only argument; None marks a
# read-write attribute.
V0, Q0 = "array([0., 0., 0.])", "array([0., 0., 0., 1.])"
COLLIDER_MEMBERS = {
    "get_friction": [[]], "set_friction": [["friction"]], "get_name": [[]],
    "set_name": [["name"]], "get_position": [[]], "get_rotation": [[]],
    "get_static_friction": [[]], "set_static_friction": [["friction"]],
}
SURFACE = {
    "Triangle": ("pybind11_object", {"__init__": [["a", "b", "c"]], "a": None, "b": None,
                                     "c": None}),
    "Pin": ("pybind11_object", {
        "__init__": [["mode", "compliance", "threshold"]],
        "get_pin_mode": [[]], "get_compliance": [[]], "get_threshold": [[]],
        "set_mode": [["pin_mode"]], "set_compliance": [["compliance"]],
        "set_threshold": [["threshold"]]}),
    "ClothMaterial": ("pybind11_object", {
        "__init__": [["density", "structural", "shear", "bending"]],
        "density": None, "structural_compliance": None, "shear_compliance": None,
        "bending_compliance": None}),
    "AeroFace": ("pybind11_object", {"__init__": [["a", "b", "c"]], "a": None, "b": None,
                                     "c": None}),
    "Force": ("pybind11_object", {}),
    "GravityForce": ("Force", {
        "__init__": [["gravity"]], "set_gravity": [["gravity"]], "get_gravity": [[]]}),
    "AerodynamicForce": ("Force", {"__init__": [["faces", "wind_velocity", "air_density"]],
                                   "set_air": [["wind_velocity", "air_density"]]}),
    "Particle": ("pybind11_object", {
        "__init__": [["initial_pos"]], "get_position": [[]], "set_position": [["position"]],
        "get_old_position": [[]], "set_old_position": [["old_position"]],
        "get_inverse_mass": [[]], "set_inverse_mass": [["inverse_mass"]],
        "get_velocity": [["arg0"]], "add_force": [["force"]], "integrate": [["dt"]]}),
    "Constraint": ("pybind11_object", {"reset_lambda": [[]]}),
    "DistanceConstraint": ("Constraint", {
        "__init__": [["idA", "idB", "restLength", "compliance"]]}),
    "BendingConstraint": ("Constraint", {
        "__init__": [["idA", "idB", "idC", "idD", "restAngle", "compliance"]]}),
    "AttachmentConstraint": ("Constraint", {
        "__init__": [
            ["particle_id", "collider", "target_vertex_id", "compliance=0.0", "rest_length=0.0"],
            ["particle_id", "collider", "local_anchor", "compliance=0.0", "rest_length=0.0"]],
        "get_particle_id": [[]]}),
    "Collider": ("pybind11_object", COLLIDER_MEMBERS),
    "PlaneCollider": ("Collider", {"__init__": [["origin", "normal", "friction"]]}),
    "SphereCollider": ("Collider", {"__init__": [["center", "radius", "friction"]]}),
    "CapsuleCollider": ("Collider", {"__init__": [["radius", "start", "end", "friction"]]}),
    "MeshCollider": ("Collider", {
        "__init__": [["mesh_path", "friction"], ["vertices", "triangles", "friction"]],
        "get_mesh_path": [[]], "get_world_vertices": [[]]}),
    "SpatialHash": ("pybind11_object", {
        "__init__": [["table_size", "cell_size"]], "build": [["particles"]],
        "query": [["particles", "pos", "radius", "out_neighbors"]]}),
    "World": ("pybind11_object", {
        "__init__": [[]], "add_cloth": [["cloth"]], "add_collider": [["collider"]],
        "add_force": [["force"]], "remove_force": [["force"]], "clear": [[]],
        "add_plane_collider": [["position", "normal", "friction", "name"]],
        "add_sphere_collider": [["center", "radius", "friction", "name"]],
        "add_capsule_collider": [["start", "end", "radius", "friction", "name"]],
        "add_mesh_collider": [["path", "friction", "name"]],
        "set_gravity": [["gravity"]], "set_wind": [["wind"]], "set_air_density": [["density"]],
        "set_thickness": [["thickness"]], "get_thickness": [[]], "get_gravity": [[]],
        "get_wind": [[]], "get_air_density": [[]], "get_cloths": [[]], "get_colliders": [[]],
        "move_collider": [["index", "new_position", "new_rotation"]]}),
    "Solver": ("pybind11_object", {
        "__init__": [[]], "update": [["world", "delta_time"]], "clear": [[]],
        "add_particle": [["particle"]], "get_particles": [[]], "set_substeps": [["substeps"]],
        "set_iterations": [["iterations"]], "get_iterations": [[]], "get_substeps": [[]],
        "set_bending_sweeps": [["sweeps"]], "get_bending_sweeps": [[]],
        "get_time": [[]], "get_frame": [[]],
        "add_distance_constraint": [["p1", "p2", "compliance"]],
        "add_bending_constraint": [["p1", "p2", "p3", "p4", "rest_angle", "compliance"]],
        "add_volume_constraint": [["triangles", "particles", "compliance"]],
        "add_pin": [["particle_id", "target_position", "compliance=0.0"]],
        "unpin": [["particle_id"]],
        "add_stitch": [["idA", "idB", "compliance=0.0"]],
        "add_attachment": [["particle_id", "collider", "target_vertex_id", "compliance=0.0",
                            "rest_length=0.0"]],
        "add_attachment_local": [["particle_id", "collider", "local_anchor", "compliance=0.0",
                                  "rest_length=0.0"]],
        "remove_attachment": [["particle_id"]], "soft_reset": [[]],
        "set_collision_compliance": [["compliance"]],
        "set_self_contact_refresh": [["fraction"]], "get_self_contact_refresh": [[]],
        "get_hash_builds": [[]]}),
    "ClothMesh": ("pybind11_object", {
        "__init__": [[]],
        "init_grid": [["rows", "cols", "spacing", "out_cloth", "solver", f"translation={V0}",
                       f"rotation={Q0}"]],
        "build_from_mesh": [["positions", "indices", "out_cloth", "solver", "mesh_path",
                             f"translation={V0}", f"rotation={Q0}", "uvs=[]"]]}),
    "Cloth": ("pybind11_object", {
        "__init__": [["name", "material"]], "get_name": [[]], "get_particle_id": [["row", "col"]],
        "get_material": [[]], "set_material": [["material"]], "is_closed": [[]],
        "get_rest_volume": [[]], "get_pin": [[]], "set_pin": [["pin"]],
        "set_rest_volume": [["rest_volume"]], "get_particle_indices": [[]],
        "get_aerofaces": [[]], "get_triangles": [[]], "get_triangles_native": [[]]}),
}


# Members added above the fixed surface (bulk array access); they
# must exist, and nothing else may appear unannounced.
ADDITIONS = {
    "Solver": {"get_positions_view", "get_old_positions_view", "get_inverse_masses_view",
               "get_damping_view", "get_positions_copy", "get_live_views",
               "set_thread_count", "get_thread_count", "get_frame_threads", "set_fast_mode",
               "get_fast_mode", "interrupt", "interrupt_after", "cancel_interrupt_after",
               "set_fabric_model", "get_fabric_model", "set_tethers", "get_tethers",
               "get_tether_count", "set_continuous_self_collision",
               "get_continuous_self_collision", "count_crossings", "get_self_collision_reverts",
               "set_self_untangling", "get_self_untangling",
               "set_bounded_contact", "get_bounded_contact", "get_contact_scaled",
               "get_contact_searches",
               "add_pins", "add_surface_attachments",
               "set_continuous_contact", "get_continuous_contact", "set_swept_attachments",
               "get_swept_attachments"},
    # The fabric model's material values, in the units fabric testing reports.
    "ClothMaterial": {"stretch_stiffness", "stretch_stiffness_weft", "shear_stiffness",
                      "bending_rigidity", "bending_rigidity_weft", "damping", "max_strain",
                      "thickness"},
}


def split_top_level(text):
    """Splits at commas outside brackets and quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            quote = None if ch == quote else quote
        elif ch in "\"'":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def overloads(function, name):
    """The argument lists of each overload, as the binding reports them, in overload order."""
    signatures = [line for line in function.__doc__.splitlines()
                  if re.match(rf"^(\d+\. )?{name}\(self", line)]
    result = []
    for signature in signatures:
        inner = signature[signature.index("(") + 1:signature.rindex(") ->")]
        args = []
        for part in split_top_level(inner)[1:]:  # drop self
            arg_name, _, rest = part.partition(":")
            default = rest.partition(" = ")[2] if " = " in rest else None
            args.append(arg_name.strip() + ("" if default is None else "=" + default))
        result.append(args)
    return result


@pytest.mark.parametrize("name", SURFACE)
def test_class_base_and_members(name):
    cls = getattr(vc, name)
    base, members = SURFACE[name]
    assert [b.__name__ for b in cls.__bases__] == [base]
    own = {k for k in vars(cls) if not k.startswith("_")} | ({"__init__"} & set(members))
    if base == "pybind11_object":
        assert own == set(members) | ADDITIONS.get(name, set())
    for member, expected in members.items():
        if expected is None:
            attribute = vars(cls)[member]
            assert isinstance(attribute, property) and attribute.fset is not None, member
            continue
        assert overloads(getattr(cls, member), member) == expected, member


@pytest.mark.parametrize("name", ["Force", "Constraint", "Collider"])
def test_bases_are_not_constructible(name):
    with pytest.raises(TypeError, match=f"{name}: No constructor defined!$"):
        getattr(vc, name)()


@pytest.fixture
def populated():
    world, solver = vc.World(), vc.Solver()
    cloth = vc.Cloth("c", vc.ClothMaterial(0.1, 0, 0, 0))
    world.add_cloth(cloth)
    solver.add_particle(vc.Particle([0, 0, 0]))
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "plane")
    world.add_sphere_collider([0, 0, 0], 1.0, 0.5, "sphere")
    world.add_capsule_collider([0, 0, 0], [1, 0, 0], 0.2, 0.5, "capsule")
    world.add_collider(vc.MeshCollider([[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], 0.5))
    return world, solver, cloth


def is_vector(n):
    return lambda r: isinstance(r, np.ndarray) and r.dtype == np.float64 and r.shape == (n,)


RESULTS = {
    "world.get_thickness": (lambda w, s, c: w.get_thickness(), float),
    "world.get_air_density": (lambda w, s, c: w.get_air_density(), float),
    "world.get_gravity": (lambda w, s, c: w.get_gravity(), is_vector(3)),
    "world.get_wind": (lambda w, s, c: w.get_wind(), is_vector(3)),
    "world.get_cloths": (lambda w, s, c: w.get_cloths(), list),
    "world.get_colliders": (lambda w, s, c: w.get_colliders(), list),
    "world.add_plane_collider": (
        lambda w, s, c: w.add_plane_collider([0, 0, 0], [0, 1, 0], 0.1, "p"), type(None)),
    "world.move_collider": (lambda w, s, c: w.move_collider(0, [0, 0, 0], [0, 0, 0, 1]),
                            type(None)),
    "solver.add_particle": (lambda w, s, c: s.add_particle(vc.Particle([1, 0, 0])), int),
    "solver.get_particles": (lambda w, s, c: s.get_particles(), list),
    "solver.get_time": (lambda w, s, c: s.get_time(), float),
    "solver.get_frame": (lambda w, s, c: s.get_frame(), int),
    "solver.get_substeps": (lambda w, s, c: s.get_substeps(), int),
    "solver.add_volume_constraint": (lambda w, s, c: s.add_volume_constraint(
        [vc.Triangle(0, 0, 0)], [vc.Particle([0, 0, 0])], 0.0), float),
    "solver.add_pin": (lambda w, s, c: s.add_pin(0, [0, 0, 0]), type(None)),
    "collider.get_friction": (lambda w, s, c: w.get_colliders()[0].get_friction(), float),
    "collider.get_name": (lambda w, s, c: w.get_colliders()[0].get_name(), str),
    "collider.get_position": (lambda w, s, c: w.get_colliders()[1].get_position(), is_vector(3)),
    "collider.get_rotation": (lambda w, s, c: w.get_colliders()[2].get_rotation(), is_vector(4)),
    "mesh.get_mesh_path": (lambda w, s, c: w.get_colliders()[3].get_mesh_path(), str),
    "mesh.get_world_vertices": (
        lambda w, s, c: w.get_colliders()[3].get_world_vertices(),
        lambda r: isinstance(r, list) and len(r) == 3 and all(map(is_vector(3), r))),
    "attachment.get_particle_id": (
        lambda w, s, c: vc.AttachmentConstraint(0, w.get_colliders()[0], 1).get_particle_id(),
        int),
}


@pytest.mark.parametrize("call, check", RESULTS.values(), ids=RESULTS.keys())
def test_result_types(populated, call, check):
    result = call(*populated)
    assert (type(result) is check) if isinstance(check, type) else check(result)


def test_colliders_come_back_as_their_own_class():
    world = vc.World()
    world.add_plane_collider([0, 0, 0], [0, 1, 0], 0.5, "plane")
    world.add_sphere_collider([0, 0, 0], 1.0, 0.5, "sphere")
    world.add_capsule_collider([0, 0, 0], [1, 0, 0], 0.2, 0.5, "capsule")
    world.add_collider(vc.MeshCollider([[0, 0, 0]], [], 0.5))
    kinds = [type(c) for c in world.get_colliders()]
    assert kinds == [vc.PlaneCollider, vc.SphereCollider, vc.CapsuleCollider, vc.MeshCollider]
    np.testing.assert_array_equal(world.get_colliders()[0].get_rotation(), [0, 0, 0, 1])


def test_shared_collider_is_the_same_object_and_sees_changes():
    world, solver = vc.World(), vc.Solver()
    sphere = vc.SphereCollider([0, 0, 0], 1.0, 0.0)
    world.add_collider(sphere)
    world.add_sphere_collider([5, 0, 0], 1.0, 0.0, "made-by-world")
    made = world.get_colliders()[1]
    assert world.get_colliders()[0] is sphere
    assert world.get_colliders()[1] is made  # the same Python object while it lives
    sphere.set_name("renamed")
    sphere.set_friction(0.75)
    assert (world.get_colliders()[0].get_name(), world.get_colliders()[0].get_friction()) == (
        "renamed", 0.75)
    # A change of friction through Python reaches the simulation: friction 1 keeps no slide.
    solver.set_substeps(1)
    solver.set_iterations(0)
    solver.add_particle(vc.Particle([0, 1.0, 0]))
    view = solver.get_particles()[0]
    view.set_old_position([-0.1, 1.0, 0])
    sphere.set_friction(1.0)
    solver.update(world, 1 / 60)
    # Friction 1 keeps only the normal part of the slide: the displacement left is radial.
    displacement = view.get_position() - view.get_old_position()
    np.testing.assert_allclose(np.cross(displacement, view.get_position()), 0, atol=1e-12)
    assert np.linalg.norm(displacement) > 0.01


def test_move_collider_index_is_unsigned_64_bit():
    world = vc.World()
    world.add_sphere_collider([0, 0, 0], 1.0, 0.5, "s")
    world.move_collider(np.uint64(0), [1, 2, 3], [0, 0, 0, 1])
    np.testing.assert_array_equal(world.get_colliders()[0].get_position(), [1, 2, 3])
    for bad in (-1, 2**64, 0.0):
        with pytest.raises(TypeError):
            world.move_collider(bad, [0, 0, 0], [0, 0, 0, 1])
