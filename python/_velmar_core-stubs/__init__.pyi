"""
Brova: Professional XPBD Simulation Engine
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
__all__: list[str] = ['AeroFace', 'AerodynamicForce', 'AlembicExporter', 'AlembicMeshReader', 'AttachmentConstraint', 'BendingConstraint', 'CapsuleCollider', 'Cloth', 'ClothMaterial', 'ClothMesh', 'Collider', 'ColliderInfo', 'ConfigLoader', 'Constraint', 'DistanceConstraint', 'FabricInfo', 'Force', 'GravityForce', 'Logger', 'MeshCollider', 'OBJExporter', 'OBJLoader', 'Particle', 'Pin', 'PinMode', 'PlaneCollider', 'SceneExporter', 'SceneHeader', 'SceneLoader', 'Solver', 'SpatialHash', 'SphereCollider', 'StateInfo', 'StateSerializer', 'Triangle', 'World']
class Triangle:
    """
    Three global particle indices.
    """
    def __init__(self, a: typing.SupportsInt | typing.SupportsIndex, b: typing.SupportsInt | typing.SupportsIndex, c: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        From three global particle indices (32-bit, not checked).
        """
    @property
    def a(self) -> int:
        """
        First corner's global particle index.
        """
    @a.setter
    def a(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def b(self) -> int:
        """
        Second corner's global particle index.
        """
    @b.setter
    def b(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def c(self) -> int:
        """
        Third corner's global particle index.
        """
    @c.setter
    def c(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class PinMode:
    """
    Which particles a cloth's pin setting selects (applied by the layer that pins, never by the engine itself).
    
    Members:
    
      TOP_CORNERS : The top corners (value 1).
    
      BY_HEIGHT : Every particle within the threshold of the highest one (value 2).
    
      NONE : Nothing pinned (value 0).
    """
    BY_HEIGHT: typing.ClassVar[PinMode]
    NONE: typing.ClassVar[PinMode]
    TOP_CORNERS: typing.ClassVar[PinMode]
    __members__: typing.ClassVar[dict[str, PinMode]]
    @typing.overload
    def __eq__(self, other: PinMode) -> bool:
        ...
    @typing.overload
    def __eq__(self, other: typing.Any) -> bool:
        ...
    def __getstate__(self) -> int:
        ...
    def __hash__(self) -> int:
        ...
    def __index__(self) -> int:
        ...
    def __init__(self, value: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __int__(self) -> int:
        ...
    @typing.overload
    def __ne__(self, other: PinMode) -> bool:
        ...
    @typing.overload
    def __ne__(self, other: typing.Any) -> bool:
        ...
    def __repr__(self) -> str:
        ...
    def __setstate__(self, state: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def __str__(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> int:
        ...
class Pin:
    """
    A cloth's pin setting: mode, compliance and threshold.
    """
    def __init__(self, mode: PinMode, compliance: typing.SupportsFloat | typing.SupportsIndex, threshold: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        From a mode, a pin compliance (0 rigid) and a height threshold in metres.
        """
    def get_compliance(self) -> float:
        """
        Compliance of the pins (0 rigid).
        """
    def get_pin_mode(self) -> PinMode:
        """
        The mode.
        """
    def get_threshold(self) -> float:
        """
        Height threshold in metres (BY_HEIGHT).
        """
    def set_compliance(self, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Replace the compliance.
        """
    def set_mode(self, pin_mode: PinMode) -> None:
        """
        Replace the mode.
        """
    def set_threshold(self, threshold: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Replace the height threshold (metres).
        """
class ClothMaterial:
    """
    Density and the three compliances the builders use.
    """
    def __init__(self, density: typing.SupportsFloat | typing.SupportsIndex, structural: typing.SupportsFloat | typing.SupportsIndex, shear: typing.SupportsFloat | typing.SupportsIndex, bending: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        From a density (mass per unit area) and three XPBD compliances.
        """
    @property
    def bending_compliance(self) -> float:
        """
        Compliance of the bending constraints.
        """
    @bending_compliance.setter
    def bending_compliance(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def bending_rigidity(self) -> float:
        """
        Fabric model: bending rigidity for curving along the warp, N*m (KES B: 1 gf*cm^2/cm = 9.80665e-5 N*m).
        """
    @bending_rigidity.setter
    def bending_rigidity(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def bending_rigidity_weft(self) -> float:
        """
        Fabric model: bending rigidity for curving along the weft, N*m.
        """
    @bending_rigidity_weft.setter
    def bending_rigidity_weft(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def damping(self) -> float:
        """
        Fabric model: damping time of the fabric's deformation, s (internal friction; rigid motion is never damped).
        """
    @damping.setter
    def damping(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def density(self) -> float:
        """
        Mass per unit of cloth area, used by the builders for particle masses.
        """
    @density.setter
    def density(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def max_strain(self) -> float:
        """
        Fabric model: largest stretch of a warp or weft edge (0.03 = 3 %); infinity for none.
        """
    @max_strain.setter
    def max_strain(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def shear_compliance(self) -> float:
        """
        Compliance of the grid cells' diagonals (meshes do not use it).
        """
    @shear_compliance.setter
    def shear_compliance(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def shear_stiffness(self) -> float:
        """
        Fabric model: in-plane shear stiffness per unit width, N/m per radian.
        """
    @shear_stiffness.setter
    def shear_stiffness(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def stretch_stiffness(self) -> float:
        """
        Fabric model: tensile stiffness per unit width along the warp (local y), N/m.
        """
    @stretch_stiffness.setter
    def stretch_stiffness(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def stretch_stiffness_weft(self) -> float:
        """
        Fabric model: tensile stiffness per unit width along the weft (local x), N/m.
        """
    @stretch_stiffness_weft.setter
    def stretch_stiffness_weft(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def structural_compliance(self) -> float:
        """
        Compliance of the edges along grid rows and columns and of mesh edges.
        """
    @structural_compliance.setter
    def structural_compliance(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def thickness(self) -> float:
        """
        Thickness of the fabric, m: the velmar layer's collision thickness for the cloth unless a scene sets one.
        """
    @thickness.setter
    def thickness(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class AeroFace:
    """
    A triangle that catches the wind.
    """
    def __init__(self, a: typing.SupportsInt | typing.SupportsIndex, b: typing.SupportsInt | typing.SupportsIndex, c: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        From three global particle indices (32-bit, not checked).
        """
    @property
    def a(self) -> int:
        """
        First corner's global particle index.
        """
    @a.setter
    def a(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def b(self) -> int:
        """
        Second corner's global particle index.
        """
    @b.setter
    def b(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def c(self) -> int:
        """
        Third corner's global particle index.
        """
    @c.setter
    def c(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
class FabricInfo:
    """
    One fabric entry of a scene file (read-only).
    """
    @property
    def cols(self) -> int:
        """
        Grid columns (0 for a mesh).
        """
    @property
    def material(self) -> str:
        """
        The material preset's file stem, or custom_material / default_material.
        """
    @property
    def name(self) -> str:
        """
        The fabric's name.
        """
    @property
    def pin_mode(self) -> str:
        """
        The pin mode as written, or none.
        """
    @property
    def rows(self) -> int:
        """
        Grid rows (0 for a mesh).
        """
    @property
    def source(self) -> str:
        """
        A mesh's OBJ file name without folder or extension.
        """
    @property
    def spacing(self) -> float:
        """
        Stored as a 32-bit float.
        """
    @property
    def type(self) -> str:
        """
        "grid" or "mesh".
        """
class ColliderInfo:
    """
    One collider entry of a scene file (read-only).
    """
    @property
    def name(self) -> str:
        """
        The collider's name.
        """
    @property
    def summary(self) -> str:
        """
        Its placement in one line.
        """
    @property
    def type(self) -> str:
        """
        plane, sphere, capsule or mesh.
        """
class SceneHeader:
    """
    Summary of a scene file (read-only).
    """
    @property
    def colliders(self) -> list[ColliderInfo]:
        """
        A new list of ColliderInfo views into this header.
        """
    @property
    def fabrics(self) -> list[FabricInfo]:
        """
        A new list of FabricInfo views into this header.
        """
    @property
    def name(self) -> str:
        """
        The scene's name.
        """
    @property
    def physics_preset(self) -> str:
        """
        The physics preset's file stem, custom or default.
        """
    @property
    def version(self) -> float:
        """
        Stored as a 32-bit float.
        """
class StateInfo:
    """
    Header of a state file (read-only).
    """
    @property
    def frame(self) -> int:
        """
        The solver's frame counter at saving.
        """
    @property
    def particle_count(self) -> int:
        """
        Number of particle records.
        """
    @property
    def timestamp(self) -> float:
        """
        Simulated time in seconds.
        """
    @property
    def version(self) -> int:
        """
        Format version byte (2 today).
        """
class Force:
    """
    Base of the external forces a World applies.
    """
class GravityForce(Force):
    """
    Uniform gravity added to every movable particle, scaled by its inverse mass.
    """
    def __init__(self, gravity: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Gravity acceleration (3,) in m/s^2, e.g. (0, -9.81, 0).
        """
    def get_gravity(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The gravity vector as a new float64 array (3,).
        """
    def set_gravity(self, gravity: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Replace the gravity vector (3,).
        """
class AerodynamicForce(Force):
    """
    Per-face drag against a gusting wind.
    """
    def __init__(self, faces: collections.abc.Sequence[AeroFace], wind_velocity: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], air_density: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Drag on `faces` (copied) against wind_velocity (3,) in m/s with air_density.
        """
    def set_air(self, wind_velocity: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], air_density: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Blow wind_velocity (3,) in m/s through air of air_density from the next substep on; the gust keeps its clock.
        """
class Particle:
    """
    A simulated point. Particles from Solver.get_particles() are views of the solver's own particles.
    """
    def __init__(self, initial_pos: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        A free particle at initial_pos (3,) in metres, at rest, inverse mass 1.
        """
    def add_force(self, force: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Add inverse_mass * force (3,) to the force accumulator.
        """
    def get_inverse_mass(self) -> float:
        """
        1 / mass in 1/kg; 0 for an immovable particle.
        """
    def get_old_position(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Position before the last step, in metres, as a new float64 array (3,).
        """
    def get_position(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Position in metres as a new float64 array (3,).
        """
    def get_velocity(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        """
        (position - old_position) / dt, or zeros when dt < 1e-7.
        """
    def integrate(self, dt: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        One damped Verlet step of length dt.
        """
    def set_inverse_mass(self, inverse_mass: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set 1 / mass in 1/kg (0 makes the particle immovable).
        """
    def set_old_position(self, old_position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Set the previous position (3,) in metres.
        """
    def set_position(self, position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Set the position (3,) in metres; the velocity follows from it.
        """
class Constraint:
    """
    Base of the XPBD constraints.
    """
    def reset_lambda(self) -> None:
        """
        Reset the accumulated multiplier to 0.
        """
class DistanceConstraint(Constraint):
    """
    Keeps two particles at a rest length (XPBD).
    """
    def __init__(self, idA: typing.SupportsInt | typing.SupportsIndex, idB: typing.SupportsInt | typing.SupportsIndex, restLength: typing.SupportsFloat | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Between particles idA and idB at restLength metres with the given compliance.
        """
class BendingConstraint(Constraint):
    """
    Keeps the fold angle between two triangles sharing an edge.
    """
    def __init__(self, idA: typing.SupportsInt | typing.SupportsIndex, idB: typing.SupportsInt | typing.SupportsIndex, idC: typing.SupportsInt | typing.SupportsIndex, idD: typing.SupportsInt | typing.SupportsIndex, restAngle: typing.SupportsFloat | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Triangles (idA, idB, idC) and (idA, idB, idD) about edge idA-idB, at restAngle radians.
        """
class AttachmentConstraint(Constraint):
    """
    Holds a particle to a mesh collider's vertex or to a point in a collider's frame.
    """
    @typing.overload
    def __init__(self, particle_id: typing.SupportsInt | typing.SupportsIndex, collider: Collider, target_vertex_id: typing.SupportsInt | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0, rest_length: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Attach to vertex target_vertex_id of a mesh collider.
        """
    @typing.overload
    def __init__(self, particle_id: typing.SupportsInt | typing.SupportsIndex, collider: Collider, local_anchor: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0, rest_length: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Attach to local_anchor (3,), fixed in the collider's frame.
        """
    def get_particle_id(self) -> int:
        """
        The attached particle's index.
        """
class Collider:
    """
    Base of the rigid obstacles. Keeps particles the world's thickness away from its surface and applies friction relative to its own motion.
    """
    def get_friction(self) -> float:
        """
        Friction coefficient (0 none, 1 full).
        """
    def get_name(self) -> str:
        """
        Free label.
        """
    def get_position(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Current placement as a new float64 array (3,).
        """
    def get_rotation(self) -> typing.Annotated[numpy.typing.NDArray[numpy.float64], "[4]"]:
        """
        Current rotation as a new float64 array (4,) in x, y, z, w order.
        """
    def get_static_friction(self) -> float:
        """
        Static friction coefficient of the fabric model's Coulomb friction (the friction coefficient, then the kinetic one, until set).
        """
    def set_friction(self, friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set the friction coefficient; stored unchanged.
        """
    def set_name(self, name: str) -> None:
        """
        Set the free label.
        """
    def set_static_friction(self, friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Set the static friction coefficient (finite, >= 0).
        """
class PlaneCollider(Collider):
    """
    One-sided infinite plane; particles are kept on the normal side.
    """
    def __init__(self, origin: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], normal: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Plane through origin (3,) with normal (3,), stored at unit length.
        """
    def get_normal(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The unit normal (zero for a zero normal), as a new float64 array (3,).
        """
    def get_origin(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        A point of the plane in metres, as a new float64 array (3,).
        """
class SphereCollider(Collider):
    """
    Solid sphere.
    """
    def __init__(self, center: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], radius: typing.SupportsFloat | typing.SupportsIndex, friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Sphere of radius around center (3,).
        """
    def get_center(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The centre in metres, as a new float64 array (3,).
        """
    def get_radius(self) -> float:
        """
        The radius in metres.
        """
class CapsuleCollider(Collider):
    """
    Segment from start to end swept by a radius.
    """
    def __init__(self, radius: typing.SupportsFloat | typing.SupportsIndex, start: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], end: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Capsule of radius around the segment start (3,) - end (3,).
        """
    def get_end(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The other end of the axis segment in metres, as a new float64 array (3,).
        """
    def get_radius(self) -> float:
        """
        The radius in metres.
        """
    def get_start(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        One end of the axis segment in metres, as a new float64 array (3,).
        """
class MeshCollider(Collider):
    """
    Rigid triangle mesh; particles are kept off its nearest triangle.
    """
    @typing.overload
    def __init__(self, mesh_path: str, friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Load an OBJ file; RuntimeError "Could not load mesh: <path>" on failure.
        """
    @typing.overload
    def __init__(self, vertices: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]], triangles: collections.abc.Sequence[typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"]], friction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        From vertices, each (3,), and triangles of three vertex indices; IndexError for an index outside the vertex list.
        """
    def get_mesh_path(self) -> str:
        """
        The OBJ path it was loaded from; empty when built from lists.
        """
    def get_triangles(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Vertex indices of the triangles, a new int32 array (T, 3) indexing get_world_vertices().
        """
    def get_vertex_count(self) -> int:
        """
        Number of vertices.
        """
    def get_vertices(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The current world-space vertices, a new float64 array (V, 3).
        """
    def get_world_vertices(self) -> list[numpy.typing.NDArray[numpy.float64]]:
        """
        Copies of the current world-space vertices, each a float64 array (3,).
        """
    def is_deformable(self) -> bool:
        """
        Whether set_vertices was ever called (the mesh then sweeps its vertices).
        """
    def nearest_surface_points(self, points: typing.Annotated[numpy.typing.ArrayLike, numpy.float64]) -> tuple[numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64]]:
        """
        The nearest point of the current surface to each of points (N, 3): the vertex indices of its triangle, an int32 array (N, 3), and its barycentric weights, a float64 array (N, 3) (what Solver.add_surface_attachments takes).
        """
    def set_vertices(self, vertices: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], sweep: bool = True) -> None:
        """
        Deform the mesh: its vertices (V, 3), in the collider's frame as built, where the next update ends. That update sweeps every vertex from where the last one left it (velocity = displacement / frame length) and friction acts relative to the moving surface; sweep=False puts them there at once, without velocity. ValueError for another shape or vertex count or a non-finite value; nothing changes then.
        """
class SpatialHash:
    """
    Hashed uniform grid for radius queries.
    """
    def __init__(self, table_size: typing.SupportsInt | typing.SupportsIndex, cell_size: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        A table of table_size buckets over cubic cells of cell_size metres.
        """
    def build(self, particles: collections.abc.Sequence[Particle]) -> None:
        """
        Index the particles' current positions, replacing what was there.
        """
    def query(self, particles: collections.abc.Sequence[Particle], pos: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], radius: typing.SupportsFloat | typing.SupportsIndex, out_neighbors: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]) -> list[int]:
        """
        Indices of the particles strictly within radius of pos (3,). The list passed as out_neighbors is left unchanged; the neighbours are returned.
        """
class World:
    """
    Scene container: cloths, colliders, forces and environment settings.
    """
    def __init__(self) -> None:
        """
        An empty world: gravity (0, -9.81, 0), air density 0.1, thickness 0.02.
        """
    def add_capsule_collider(self, start: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], end: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], radius: typing.SupportsFloat | typing.SupportsIndex, friction: typing.SupportsFloat | typing.SupportsIndex, name: str) -> None:
        """
        Add a capsule around the segment start (3,) - end (3,).
        """
    def add_cloth(self, cloth: Cloth) -> None:
        """
        Add a cloth, shared (not copied).
        """
    def add_collider(self, collider: Collider) -> None:
        """
        Add a collider, shared (not copied); colliders act in the order added.
        """
    def add_force(self, force: Force) -> None:
        """
        Add a force, shared (not copied); forces act in the order added.
        """
    def add_mesh_collider(self, path: str, friction: typing.SupportsFloat | typing.SupportsIndex, name: str) -> None:
        """
        Add a mesh collider from an OBJ file; RuntimeError "Could not load mesh: <path>" and nothing added on failure.
        """
    def add_plane_collider(self, position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], normal: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], friction: typing.SupportsFloat | typing.SupportsIndex, name: str) -> None:
        """
        Add a plane through position (3,) with normal (3,).
        """
    def add_sphere_collider(self, center: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], radius: typing.SupportsFloat | typing.SupportsIndex, friction: typing.SupportsFloat | typing.SupportsIndex, name: str) -> None:
        """
        Add a sphere around center (3,).
        """
    def clear(self) -> None:
        """
        Drop all cloths, colliders and forces; settings stay.
        """
    def get_air_density(self) -> float:
        """
        The air density setting.
        """
    def get_cloths(self) -> list[Cloth]:
        """
        The world's cloths, shared.
        """
    def get_colliders(self) -> list[Collider]:
        """
        The world's colliders, shared, each as its most derived class.
        """
    def get_gravity(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The gravity setting as a new float64 array (3,).
        """
    def get_thickness(self) -> float:
        """
        The collision thickness.
        """
    def get_wind(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        The wind setting as a new float64 array (3,).
        """
    def move_collider(self, index: typing.SupportsInt | typing.SupportsIndex, new_position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], new_rotation: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[4]"]) -> None:
        """
        Move collider `index` to new_position (3,) and new_rotation (4,) x, y, z, w; does nothing past the last collider.
        """
    def remove_force(self, force: Force) -> bool:
        """
        Take this force (the object, not an equal one) out of the world, the others keeping their order; False when the world does not hold it.
        """
    def set_air_density(self, density: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Store the air density setting.
        """
    def set_gravity(self, gravity: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Store the gravity setting (3,).
        """
    def set_thickness(self, thickness: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Store the collision thickness: collider skin, contact distance, hash cell size.
        """
    def set_wind(self, wind: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]) -> None:
        """
        Store the wind setting (3,).
        """
class Solver:
    """
    XPBD solver owning all particles and constraints.
    """
    def __init__(self) -> None:
        """
        An empty solver: 15 substeps, 2 iterations.
        """
    def add_attachment(self, particle_id: typing.SupportsInt | typing.SupportsIndex, collider: Collider, target_vertex_id: typing.SupportsInt | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0, rest_length: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Hold a particle to a mesh collider's vertex (other ids: the collider's position).
        """
    def add_attachment_local(self, particle_id: typing.SupportsInt | typing.SupportsIndex, collider: Collider, local_anchor: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0, rest_length: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Hold a particle to local_anchor (3,) in a collider's frame.
        """
    def add_bending_constraint(self, p1: typing.SupportsInt | typing.SupportsIndex, p2: typing.SupportsInt | typing.SupportsIndex, p3: typing.SupportsInt | typing.SupportsIndex, p4: typing.SupportsInt | typing.SupportsIndex, rest_angle: typing.SupportsFloat | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Keep the fold of triangles (p1, p2, p3) and (p1, p2, p4) at rest_angle radians.
        """
    def add_distance_constraint(self, p1: typing.SupportsInt | typing.SupportsIndex, p2: typing.SupportsInt | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Keep p1 and p2 at their current distance.
        """
    def add_particle(self, particle: Particle) -> int:
        """
        Append a copy of the particle; returns its index.
        """
    def add_pin(self, particle_id: typing.SupportsInt | typing.SupportsIndex, target_position: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"], compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Hold a particle at target_position (3,).
        """
    def add_pins(self, particle_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], targets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Pin several particles at once: particle_ids (N,) at targets (N, 3), or where they are now when targets is None. IndexError for an index out of range, ValueError for other shapes, a non-finite target or a negative compliance; nothing is pinned then.
        """
    def add_stitch(self, idA: typing.SupportsInt | typing.SupportsIndex, idB: typing.SupportsInt | typing.SupportsIndex, compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Pull two particles together; they never form a self-contact.
        """
    def add_surface_attachments(self, particle_ids: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], collider: MeshCollider, corners: typing.Annotated[numpy.typing.ArrayLike, numpy.int64], barycentric: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], offsets: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None = None, compliance: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        """
        Hold particle_ids (N,) to points of a mesh collider's surface, which they follow as it moves or deforms: the triangle of vertices corners (N, 3) at barycentric (N, 3) weights, raised offsets (N,) metres along its normal (0 when None). IndexError for an index out of range, ValueError for other shapes or non-finite values; nothing is attached then.
        """
    def add_volume_constraint(self, triangles: collections.abc.Sequence[Triangle], particles: collections.abc.Sequence[Particle], compliance: typing.SupportsFloat | typing.SupportsIndex) -> float:
        """
        Add a volume constraint whose rest volume is measured on `particles`; returns it.
        """
    def cancel_interrupt_after(self) -> None:
        """
        Drop the limit of interrupt_after.
        """
    def clear(self) -> None:
        """
        Remove all particles and constraints; settings stay, the clock restarts.
        """
    def count_crossings(self, world: World) -> int:
        """
        Edge-triangle pairs of the world's cloths that cross each other now (an edge through a triangle it shares no particle with), from a static test of its own.
        """
    def get_bending_sweeps(self) -> int:
        """
        Extra bending sweeps per pass.
        """
    def get_bounded_contact(self) -> bool:
        """
        Whether the bounded contact is on.
        """
    def get_contact_scaled(self) -> int:
        """
        Particles whose motion in a substep the bounded contact has scaled down, since construction (diagnostics).
        """
    def get_contact_searches(self) -> int:
        """
        Candidate searches of the bounded contact since construction (diagnostics).
        """
    def get_continuous_contact(self) -> bool:
        """
        Whether continuous contact with colliders is on.
        """
    def get_continuous_self_collision(self) -> bool:
        """
        Whether continuous self-collision is on.
        """
    def get_damping_view(self) -> numpy.ndarray:
        """
        The per-substep velocity retention factors (0.99 for new particles) as an (N,) float64 view of the storage.
        """
    def get_fabric_model(self) -> bool:
        """
        Whether the fabric model is on.
        """
    def get_fast_mode(self) -> bool:
        """
        Whether fast mode is on.
        """
    def get_frame(self) -> int:
        """
        Frames advanced since creation or reset.
        """
    def get_frame_threads(self) -> int:
        """
        Threads the last frame ran on (diagnostics).
        """
    def get_hash_builds(self) -> int:
        """
        Self-contact hash builds since the solver was made (diagnostics).
        """
    def get_inverse_masses_view(self) -> numpy.ndarray:
        """
        The inverse masses (1/kg, 0 = immovable) as an (N,) float64 view of the storage.
        """
    def get_iterations(self) -> int:
        """
        Constraint passes per substep.
        """
    def get_live_views(self) -> int:
        """
        How many array views of the particle storage are alive now.
        """
    def get_old_positions_view(self) -> numpy.ndarray:
        """
        The positions at the start of the last substep, an (N, 3) float64 view like get_positions_view(); velocity is (position - old_position) / substep length.
        """
    def get_particles(self) -> list[Particle]:
        """
        Views of the solver's particles; fetch again after particles are added or cleared.
        """
    def get_positions_copy(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        A new C-contiguous (N, 3) float64 array of the positions in metres: a copy that stays valid whatever happens to the solver.
        """
    def get_positions_view(self) -> numpy.ndarray:
        """
        The positions of all particles as an (N, 3) float64 array in metres that reads and writes the solver's own storage (no copy). While it (or any slice of it) lives, adding particles, building cloths and clear() raise RuntimeError.
        """
    def get_self_collision_reverts(self) -> int:
        """
        Particles the continuous self-collision has put back since construction (diagnostics).
        """
    def get_self_contact_refresh(self) -> float:
        """
        The self-contact refresh fraction; 0 means one build per frame.
        """
    def get_self_untangling(self) -> bool:
        """
        Whether cloth found crossed is untangled.
        """
    def get_substeps(self) -> int:
        """
        Substeps per frame.
        """
    def get_swept_attachments(self) -> bool:
        """
        Whether attachments follow moving colliders through the substeps.
        """
    def get_tether_count(self) -> int:
        """
        Tethers the fabric model holds since the last frame (diagnostics).
        """
    def get_tethers(self) -> bool:
        """
        Whether the fabric model's tethers are on.
        """
    def get_thread_count(self) -> int:
        """
        The thread setting; 0 means automatic.
        """
    def get_time(self) -> float:
        """
        Simulated seconds since creation or reset.
        """
    def interrupt(self) -> None:
        """
        Ask the next update (or a running one, from a signal handler) to stop before its next substep; it raises RuntimeError.
        """
    def interrupt_after(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Stop, as interrupt() does, any update still running seconds from now (0 to 1e9): a time limit that also holds inside a frame.
        """
    def remove_attachment(self, particle_id: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Remove every attachment of that particle.
        """
    def set_bending_sweeps(self, sweeps: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Extra sweeps over the bending constraints alone in each pass (0 to 64; 0 by default).
        """
    def set_bounded_contact(self, on: bool) -> None:
        """
        Bounded contact (off by default; fast mode only, where it takes the place of the particle contacts and the continuous self-collision): last in every substep, after the colliders, cloth nearer cloth than the contact offset (the thickness, at most 0.3 of the shortest rest edge) is pushed apart with Coulomb friction, and each particle's motion over the substep is scaled down just enough that no triangle or edge can reach another, so cloth that begins a substep uncrossed ends it uncrossed at any thickness and no collider pushes cloth through cloth. Cloth that begins a frame crossed is taken apart over the next frames, at most 0.5 m/s.
        """
    def set_collision_compliance(self, compliance: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Compliance of the self-contacts.
        """
    def set_continuous_contact(self, on: bool) -> None:
        """
        Continuous contact with colliders (off by default): each substep every collider tests each particle's whole path since the substep began, its own motion or deformation counted, so a particle whose path crossed its surface (a thin collider, a fast one, at any thickness including 0) ends on the side it came from, and the constraint solve cannot have pulled it through. Particles whose path crossed nothing are resolved exactly as without it.
        """
    def set_continuous_self_collision(self, on: bool) -> None:
        """
        Continuous self-collision (off by default; fast mode only): over every substep no triangle of the cloths passes through another (each particle's motion tested against the triangles and edges it comes near, and a pair that would pass through put back where the substep began), and cloth that begins a frame crossed is untangled over the next frames. Pairs of particles closer than 1.5 longest edges at rest are not tested.
        """
    def set_fabric_model(self, fabric: bool) -> None:
        """
        The fabric model (off by default): cloth in physical units. Builders called afterwards give particles their real mass (areal density x area) and turn the material's stretch_stiffness, shear_stiffness (N/m), bending_rigidity (N*m), damping (s) and max_strain into per-constraint values from the rest geometry; gravity accelerates every particle by g; velocities are not damped (the fabric damps its own deformation); fabric edges stretch at most max_strain and particles are tethered to pinned and immovable ones. What a builder made before the switch keeps its masses and compliances.
        """
    def set_fast_mode(self, fast: bool) -> None:
        """
        Fast mode (off by default): self-contacts are solved in parallel, colour by colour, from candidate pairs found with a margin, and the self-contact hash table grows with the particle count. Results differ from the default mode's but are identical for any thread count.
        """
    def set_iterations(self, iterations: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Constraint projection passes per substep.
        """
    def set_self_contact_refresh(self, fraction: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Rebuild the self-contact candidates within a frame, before a substep's self-contact pass, once any particle has moved farther than fraction x the world thickness since the last build. 0 (default) builds them once per frame; a tiny fraction rebuilds every substep. Fast cloth (moving more than the thickness per frame) otherwise passes through itself. Raises ValueError for a negative or non-finite fraction.
        """
    def set_self_untangling(self, on: bool) -> None:
        """
        Whether cloth found crossed at a frame's start is untangled over the next frames (on by default, with continuous self-collision): off, crossings are only counted. Untangling moves whole pieces of cloth and may push them into a body the cloth is wrapped around.
        """
    def set_substeps(self, substeps: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Substeps per frame.
        """
    def set_swept_attachments(self, on: bool) -> None:
        """
        Attachments to moving rigid colliders follow the collider through the substeps (off by default: they hold to its placement at the end of the frame). Attachments to a deforming mesh collider always do.
        """
    def set_tethers(self, on: bool) -> None:
        """
        Tethers to pinned, attached and immovable particles in the fabric model (on by default): no particle gets farther from an anchor than its rest distance along the cloth times 1 + max_strain.
        """
    def set_thread_count(self, threads: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Threads a frame may use: 0 (default) lets the engine choose each frame (at most the CPUs other processes leave idle and OMP_NUM_THREADS when set, one thread for scenes under 1024 particles, and one thread rather than a team whose frames have been running slower); n > 0 asks for n, capped at the engine's thread pool (OMP_NUM_THREADS or the CPU count). Results are identical for any count. Raises ValueError for a negative count.
        """
    def soft_reset(self) -> None:
        """
        Put every particle back where it was added, at rest; the clock restarts.
        """
    def unpin(self, particle_id: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Remove every pin of that particle.
        """
    def update(self, world: World, delta_time: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Advance one frame of delta_time seconds (positive, finite). Ctrl-C on the main thread stops the frame at its next substep (KeyboardInterrupt); interrupt() and interrupt_after() stop it with RuntimeError. Either leaves the frame unfinished: positions part-way, the clock and frame counter unchanged.
        """
class ClothMesh:
    """
    Builds cloths into a solver.
    """
    def __init__(self) -> None:
        """
        A builder; it keeps no state between builds.
        """
    def build_from_mesh(self, positions: collections.abc.Sequence[typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"]], indices: collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], out_cloth: Cloth, solver: Solver, mesh_path: str, translation: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"] = ..., rotation: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[4]"] = ..., uvs: collections.abc.Sequence[typing.Annotated[collections.abc.Sequence[typing.SupportsFloat | typing.SupportsIndex], "FixedSize(2)"]] = []) -> None:
        """
        Build a fabric from vertex positions and flat triangle indices; uvs, one (u, v) per index, give the fabric model its warp (along v) and weft (along u).
        """
    def init_grid(self, rows: typing.SupportsInt | typing.SupportsIndex, cols: typing.SupportsInt | typing.SupportsIndex, spacing: typing.SupportsFloat | typing.SupportsIndex, out_cloth: Cloth, solver: Solver, translation: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[3, 1]"] = ..., rotation: typing.Annotated[numpy.typing.ArrayLike, numpy.float64, "[4]"] = ...) -> None:
        """
        Build a rows x cols sheet in the local xy plane, placed by translation (3,) and rotation (4,) x, y, z, w.
        """
class Cloth:
    """
    One fabric: its particles' global indices, triangles and material.
    """
    def __init__(self, name: str, material: ClothMaterial) -> None:
        """
        An empty cloth sharing `material`; a builder gives it particles.
        """
    def get_aerofaces(self) -> list[AeroFace]:
        """
        Copies of the faces handed to an AerodynamicForce.
        """
    def get_material(self) -> ClothMaterial:
        """
        The material, shared with the cloth.
        """
    def get_name(self) -> str:
        """
        The name given at construction.
        """
    def get_particle_id(self, row: typing.SupportsInt | typing.SupportsIndex, col: typing.SupportsInt | typing.SupportsIndex) -> int:
        """
        Global index of grid particle (row, col); IndexError outside the grid.
        """
    def get_particle_indices(self) -> list[int]:
        """
        Global indices of the cloth's particles, in creation order.
        """
    def get_pin(self) -> Pin:
        """
        A copy of the pin setting.
        """
    def get_rest_volume(self) -> float:
        """
        The stored rest volume in cubic metres.
        """
    def get_triangles(self) -> list[int]:
        """
        Triangles flattened: [a0, b0, c0, a1, b1, c1, ...] (global indices).
        """
    def get_triangles_native(self) -> list[Triangle]:
        """
        Copies of the triangles as Triangle objects.
        """
    def is_closed(self) -> bool:
        """
        True when every edge is shared by exactly two triangles.
        """
    def set_material(self, material: ClothMaterial) -> None:
        """
        Share another material; it takes effect at the next build only.
        """
    def set_pin(self, pin: Pin) -> None:
        """
        Replace the pin setting (a copy is stored); pins nothing by itself.
        """
    def set_rest_volume(self, rest_volume: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Store a rest volume in cubic metres.
        """
class OBJLoader:
    """
    Reads triangulated OBJ meshes.
    """
    @staticmethod
    def load(path: str) -> tuple[bool, list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[3, 1]"]], list[int]]:
        """
        Returns (success, positions, indices).
        """
    @staticmethod
    def load_textured(path: str) -> tuple[bool, list[typing.Annotated[numpy.typing.NDArray[numpy.float64], "[3, 1]"]], list[int], list[typing.Annotated[list[float], "FixedSize(2)"]]]:
        """
        Returns (success, positions, indices, uvs): uvs one (u, v) per index, or none when some corner has no texture coordinate.
        """
class ConfigLoader:
    """
    Material and physics presets (JSON).
    """
    @staticmethod
    def load_material(filepath: str, material: ClothMaterial) -> None:
        """
        Fill the given ClothMaterial from a material preset.
        """
    @staticmethod
    def load_physics(filepath: str, solver: Solver, world: World) -> None:
        """
        Apply a physics preset to the given solver and world.
        """
    @staticmethod
    def save_material(filepath: str, material: ClothMaterial, name: str) -> None:
        """
        Write a material preset.
        """
    @staticmethod
    def save_physics(filepath: str, solver: Solver, world: World, name: str) -> None:
        """
        Write a physics preset of the solver and world.
        """
class SceneLoader:
    """
    Reads scene files (JSON).
    """
    class InvalidScene(ValueError):
        """
        A file load_resolved cannot read as a scene: too large, not JSON, nested too deeply, NaN or infinities in an entry the engine reads, no "type" of "scene", or "fabrics" that are not a list of objects. The message says why, without the path.
        """
    class ScenePin:
        """
        A pin of the "velmar" section (read-only).
        """
        @property
        def compliance(self) -> float:
            """
            Its compliance.
            """
        @property
        def particles(self) -> list[int]:
            """
            A new list of global indices.
            """
    class SceneSeam:
        """
        A seam of the "velmar" section (read-only).
        """
        @property
        def a(self) -> list[int]:
            """
            A new list of one side's global indices.
            """
        @property
        def b(self) -> list[int]:
            """
            The other side's, paired in order with a.
            """
        @property
        def compliance(self) -> float:
            """
            Its stitches' compliance.
            """
    class SceneAttachment:
        """
        An attachment of the "velmar" section (read-only).
        """
        @property
        def collider(self) -> str:
            """
            The collider's name.
            """
        @property
        def compliance(self) -> float:
            """
            Its compliance.
            """
        @property
        def particles(self) -> list[int]:
            """
            A new list of global indices.
            """
        @property
        def to(self) -> str:
            """
            "frame", "surface" or "vertex".
            """
    class SceneAnimation:
        """
        A collider's keyframes in the "velmar" section (read-only).
        """
        @property
        def collider(self) -> str:
            """
            The collider's name.
            """
        @property
        def keys(self) -> typing.Any:
            """
            A new list of its keyframes as written.
            """
    class SectionLinks:
        """
        The pins, seams, attachments and animations of a scene's "velmar" section, read against a front end's cloths and colliders (read-only).
        """
        @property
        def animations(self) -> list[SceneLoader.SceneAnimation]:
            """
            A new list of SceneAnimation, in file order.
            """
        @property
        def attachments(self) -> list[SceneLoader.SceneAttachment]:
            """
            A new list of SceneAttachment, in file order.
            """
        @property
        def pins(self) -> list[SceneLoader.ScenePin]:
            """
            A new list of ScenePin, in file order.
            """
        @property
        def seams(self) -> list[SceneLoader.SceneSeam]:
            """
            A new list of SceneSeam, in file order.
            """
    class ResolvedFabric:
        """
        A fabric of a scene loaded by load_resolved (read-only).
        """
        @property
        def air(self) -> AerodynamicForce | None:
            """
            The cloth's air force, already in the world; None without one.
            """
        @property
        def cloth(self) -> Cloth:
            """
            The cloth built, as the world holds it.
            """
        @property
        def cols(self) -> int:
            """
            A grid's columns as built; 0 for a mesh or a fabric without particles.
            """
        @property
        def material(self) -> str:
            """
            The material file read (the default preset when the fabric names none); empty for a material written inline.
            """
        @property
        def mesh_file(self) -> str | None:
            """
            The OBJ file a mesh fabric was built from, as found; None for a grid.
            """
        @property
        def name(self) -> str:
            """
            The cloth's name among the scene's cloths: its own ("cloth" when it has none), with a suffix ("sheet_2") when another has it too.
            """
        @property
        def rows(self) -> int:
            """
            A grid's rows as built; 0 for a mesh or a fabric without particles.
            """
    class SceneGroup:
        """
        A named set of one cloth's particles, from the "velmar" section's "groups" (read-only).
        """
        @property
        def cloth(self) -> str:
            """
            The cloth's name (as ResolvedFabric.name).
            """
        @property
        def indices(self) -> list[int]:
            """
            A new list of its particles' local indices, each in range and named once.
            """
        @property
        def name(self) -> str:
            """
            The group's name.
            """
    class SceneBody:
        """
        A body of the "velmar" section's "bodies", its source found (read-only).
        """
        @property
        def entry(self) -> typing.Any:
            """
            A new dict of the whole entry as written.
            """
        @property
        def files(self) -> list[str]:
            """
            A new list of the cache or the OBJ files in sample order, as found; empty for a human.
            """
        @property
        def fps(self) -> float | None:
            """
            Samples a second; None when not given.
            """
        @property
        def name(self) -> str:
            """
            The body's name.
            """
        @property
        def object(self) -> str | None:
            """
            The path in an Alembic cache, or None.
            """
        @property
        def source(self) -> str:
            """
            "alembic", "obj_sequence" or "human" (the front end's own body).
            """
    class SceneGarment:
        """
        A garment of the "velmar" section's "garments" (read-only).
        """
        @property
        def name(self) -> str:
            """
            The garment's cloth name.
            """
        @property
        def options(self) -> typing.Any:
            """
            A new dict of the sewing options the entry gives (material, body, spacing, sew_frames, hold_frames, thickness, clearance), as written.
            """
        @property
        def pattern(self) -> str:
            """
            Its pattern file found beside the scene, else the reference as written (a shipped example's name).
            """
    class ResolvedScene:
        """
        What load_resolved built, and what of the file it did not read.
        """
        def links(self, cloths: collections.abc.Sequence[tuple[str, collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex, collections.abc.Sequence[tuple[str, collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex]]]]], colliders: collections.abc.Sequence[str]) -> SceneLoader.SectionLinks:
            """
            The pins, seams, attachments and animations of the "velmar" section (SectionLinks), read against `cloths`, a list of (name, global particle indices, grid rows, grid cols (0, 0 for no grid), [(group name, local indices)]), and the names of `colliders`; ValueError naming the entry that does not fit.
            """
        @property
        def bodies(self) -> list[SceneLoader.SceneBody]:
            """
            A new list of the "velmar" section's bodies (SceneBody), their sources found, in file order.
            """
        @property
        def fabrics(self) -> list[SceneLoader.ResolvedFabric]:
            """
            A new list of the fabrics, in file order.
            """
        @property
        def garments(self) -> list[SceneLoader.SceneGarment]:
            """
            A new list of the "velmar" section's garments (SceneGarment), in file order.
            """
        @property
        def gravity(self) -> GravityForce:
            """
            The gravity force added to the world (the scene's gravity).
            """
        @property
        def groups(self) -> list[SceneLoader.SceneGroup]:
            """
            A new list of the "velmar" section's groups (SceneGroup), checked against the cloths built, in file order.
            """
        @property
        def sections(self) -> dict[str, typing.Any]:
            """
            A new dict of the top-level entries the engine does not read (a front end's own section, such as "velmar"), as the file wrote them: objects as dicts in file order, NaN and infinities as floats.
            """
        @property
        def sets_thickness(self) -> bool:
            """
            Whether the scene's physics, or the physics preset it names, gives a collision thickness.
            """
    @staticmethod
    def get_scene_header(filepath: str) -> SceneHeader:
        """
        Summarise a scene file without building anything.
        """
    @staticmethod
    def load_resolved(filepath: str, solver: Solver, world: World, *, material_folders: collections.abc.Sequence[str] = [], air_in_still_air: bool = False, max_particles: typing.SupportsInt | typing.SupportsIndex = 10000000, max_bytes: typing.SupportsInt | typing.SupportsIndex = 67108864, max_sequence_files: typing.SupportsInt | typing.SupportsIndex = 100000) -> SceneLoader.ResolvedScene:
        """
        Load a scene to run it, reading the file once: its files are found as resolve_file and resolve_material find them (material_folders: where shipped presets lie), gravity and, with wind or air_in_still_air, an air force per cloth are added to the world, and what the engine does not read comes back in sections; of the "velmar" section, the groups come back checked against the cloths built and the bodies with their files found (a pattern matching at most max_sequence_files files in the scene's folder), the rest checked for its shape. InvalidScene when the file is no scene; ValueError, naming the fabric, when its fabrics would hold more than max_particles particles (counted before anything is built); entries the build refuses fail as in load_scene.
        """
    @staticmethod
    def load_scene(filepath: str, solver: Solver, world: World, *, max_particles: typing.SupportsInt | typing.SupportsIndex = 10000000) -> None:
        """
        Build the scene into the given solver and world. RuntimeError, naming the fabric, when its fabrics would hold more than max_particles particles.
        """
    @staticmethod
    def matching_files(pattern: str, *, within: str | None = None, max_files: typing.SupportsInt | typing.SupportsIndex = 100000) -> list[str]:
        """
        The files a pattern names, sorted: * any run of characters, ? one, [...] and [!...] one of a set or not, # one digit, in the file name only (one folder is read, never a walk of the disk), that folder inside `within` when given. ValueError for wildcards in a folder, a folder outside `within` or more than max_files matches; FileNotFoundError when none match.
        """
    @staticmethod
    def read_document(filepath: str, *, max_bytes: typing.SupportsInt | typing.SupportsIndex = 67108864) -> typing.Any:
        """
        The whole scene file as Python values (dicts, lists, numbers, str, None), read as load_resolved reads it: for tools that write scenes from a scene. RuntimeError when it cannot be read as a regular file, InvalidScene when it is no document.
        """
    @staticmethod
    def resolve_file(reference: str, scene_folder: str) -> str:
        """
        The file a scene's reference names: in scene_folder, then from the working folder, the first that exists and is no folder, as its canonical path; the reference unchanged when there is none.
        """
    @staticmethod
    def resolve_material(reference: str | None, scene_folder: str, material_folders: collections.abc.Sequence[str]) -> str:
        """
        A material reference as resolve_file finds it, then by file name (with or without .json) in material_folders; None names the default material preset.
        """
class SceneExporter:
    """
    Writes scene files (JSON).
    """
    @staticmethod
    def save_scene(filepath: str, name: str, solver: Solver, world: World) -> None:
        """
        Write the solver's settings and the world's contents as a scene.
        """
class StateSerializer:
    """
    Binary, CRC-protected simulation state.
    """
    class ColliderRecord:
        """
        One collider record of a state file (read-only).
        """
        @property
        def friction(self) -> float:
            """
            Its friction.
            """
        @property
        def name(self) -> str:
            """
            The collider's name; bytes that are not UTF-8 read as U+FFFD.
            """
        @property
        def position(self) -> numpy.typing.NDArray[numpy.float64]:
            """
            Its position (3,) in metres when the state was saved.
            """
        @property
        def type(self) -> str:
            """
            sphere, plane, capsule or mesh; "type N" for a code this engine does not know.
            """
    class StateFileInfo:
        """
        What a state file says about itself (read-only).
        """
        @property
        def air_density(self) -> float:
            """
            Air density in kg/m^3.
            """
        @property
        def checksum(self) -> str:
            """
            "ok", "wrong" (the file is damaged) or "not checked" (larger than the limit given).
            """
        @property
        def colliders(self) -> list[StateSerializer.ColliderRecord]:
            """
            A new list of the collider records, in file order.
            """
        @property
        def complete(self) -> bool:
            """
            False when the file ends before its constraint count; the records below are then empty.
            """
        @property
        def constraint_count(self) -> int:
            """
            Number of constraint multipliers.
            """
        @property
        def frame(self) -> int:
            """
            The solver's frame counter at saving.
            """
        @property
        def gravity(self) -> numpy.typing.NDArray[numpy.float64]:
            """
            Gravity (3,) in m/s^2.
            """
        @property
        def particle_count(self) -> int:
            """
            Number of particle records, as the header says.
            """
        @property
        def size(self) -> int:
            """
            The file's size in bytes.
            """
        @property
        def thickness(self) -> float:
            """
            Collision thickness in metres.
            """
        @property
        def timestamp(self) -> float:
            """
            Simulated time in seconds.
            """
        @property
        def version(self) -> int:
            """
            Format version byte (2 today).
            """
        @property
        def wind(self) -> numpy.typing.NDArray[numpy.float64]:
            """
            Wind (3,) in m/s.
            """
    @staticmethod
    def get_state_info(path: str) -> StateInfo:
        """
        Read a state file's header.
        """
    @staticmethod
    def load(path: str, solver: Solver, world: World) -> bool:
        """
        Restore a state into a set-up of the same structure; False on mismatch.
        """
    @staticmethod
    def magic() -> bytes:
        """
        The bytes every state file starts with.
        """
    @staticmethod
    def read_state_info(path: str, *, checksum_limit: typing.SupportsInt | typing.SupportsIndex = 1073741824) -> StateSerializer.StateFileInfo:
        """
        Everything a state file says about itself: its header, whether its checksum holds (checked as load checks it, for files of at most checksum_limit bytes), its world and collider records and constraint count. The file is read a piece at a time. RuntimeError when it cannot be opened as a regular file, ValueError when it does not start as a state file or is shorter than the header.
        """
    @staticmethod
    def save(path: str, solver: Solver, world: World) -> bool:
        """
        Write the dynamic state of the solver and world; False if writing fails.
        """
class Logger:
    """
    Coloured console lines on the native standard output.
    """
    @staticmethod
    def error(message: str) -> None:
        """
        Write a red ERROR line.
        """
    @staticmethod
    def info(message: str) -> None:
        """
        Write a green INFO line.
        """
    @staticmethod
    def warn(message: str) -> None:
        """
        Write a yellow WARN line.
        """
class AlembicExporter:
    """
    Writes animated fabrics to an Alembic cache, 1/60 s per sample.
    """
    def __init__(self) -> None:
        """
        An exporter with no cache open.
        """
    def close(self) -> None:
        """
        Complete and close the cache.
        """
    def get_clockwise_fronts(self) -> bool:
        """
        Whether the next cache is written in Alembic's winding.
        """
    def get_metadata(self) -> dict[str, str]:
        """
        The archive metadata of the next cache.
        """
    def get_seconds_per_sample(self) -> float:
        """
        Time between samples, in seconds, of the next cache.
        """
    def get_write_normals(self) -> bool:
        """
        Whether the next cache carries normals.
        """
    def get_write_velocities(self) -> bool:
        """
        Whether the next cache carries velocities.
        """
    def open(self, path: str, names: collections.abc.Sequence[str], global_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], global_indices: list, particle_indices: list) -> bool:
        """
        Start a cache. global_positions: (N, 3) float64; global_indices[f]: fabric f's triangle corners as global particle indices; particle_indices[f]: its particles in vertex order. Returns False after a logged Alembic failure.
        """
    def set_clockwise_fronts(self, on: bool) -> None:
        """
        Write the caches opened from now on in Alembic's winding: every triangle (a, b, c) as (a, c, b), its UV indices alike, so the side its counter-clockwise corners face is the front in Blender, Houdini and Maya too. AlembicMeshReader undoes it. Off unless set: the corners keep the order they are given.
        """
    def set_fabric_face_sets(self, face_sets: list) -> None:
        """
        Face sets of the caches opened from now on, one entry per fabric in the order open() names them: None, or {name: face numbers} (the fabric's triangles in the order of its global_indices), written as the mesh's Alembic face sets. [] writes none; open() raises ValueError, writing nothing, when they do not fit its fabrics.
        """
    def set_fabric_uvs(self, uvs: list) -> None:
        """
        UVs of the caches opened from now on, one entry per fabric in the order open() names them: None, or (values (K, 2), indices) with one index per triangle corner of the fabric's global_indices. Written face-varying and indexed. [] writes none; open() raises ValueError, writing nothing, when they do not fit its fabrics.
        """
    def set_metadata(self, metadata: collections.abc.Mapping[str, str]) -> None:
        """
        Archive metadata (str to str) of the caches opened from now on, e.g. "_ai_Application", "_ai_Description", "_ai_DCC_FPS". ValueError for an empty key or a ';' or '=' in a key or value.
        """
    def set_seconds_per_sample(self, seconds: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Time between samples, in seconds, of the caches opened from now on (1/60 unless set; 1/fps plays a run at the speed it was simulated).
        """
    def set_write_normals(self, on: bool) -> None:
        """
        Write unit vertex normals with every sample of the caches opened from now on (facing the front of Alembic's clockwise faces).
        """
    def set_write_velocities(self, on: bool) -> None:
        """
        Write vertex velocities (units per second, the change since the previous sample) with every sample of the caches opened from now on.
        """
    def write_frame(self, global_positions: typing.Annotated[numpy.typing.ArrayLike, numpy.float64], time: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Append one positions-only sample per fabric. global_positions: (N, 3) float64.
        """
class AlembicMeshReader:
    """
    An animated polygon mesh read whole from an Alembic cache (polygons split into triangles, positions in world space), e.g. a body to drive a deforming MeshCollider.
    """
    @staticmethod
    def read_contents(path: str) -> dict:
        """
        What a cache holds, without its samples: a dict with 'metadata' (str to str), 'time_samplings' (type, start, step, samples) and 'objects' (path, kind, samples, first_time, last_time, vertices, faces, attributes), depth first. RuntimeError naming the file when it is missing, not an Alembic cache or incomplete.
        """
    def __init__(self, path: str, object_path: str = '') -> None:
        """
        Read the polygon mesh at object_path ("/body_xform/body_mesh"), or the first one in the cache. RuntimeError naming the file when it is missing, not an Alembic cache, incomplete, without such a polygon mesh, or when the mesh's topology changes between samples.
        """
    def get_normals(self, index: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        """
        Unit normals (V, 3) of a sample in world space; IndexError without.
        """
    def get_object_path(self) -> str:
        """
        Where the mesh is in the cache's hierarchy.
        """
    def get_path(self) -> str:
        """
        The file read.
        """
    def get_sample(self, index: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        """
        The positions of one sample, a new float64 array (V, 3); IndexError past the last.
        """
    def get_sample_count(self) -> int:
        """
        Samples in the cache.
        """
    def get_sample_times(self) -> numpy.typing.NDArray[numpy.float64]:
        """
        Ascending sample times in seconds, a new float64 array (S,).
        """
    def get_triangles(self) -> numpy.typing.NDArray[numpy.int32]:
        """
        Vertex indices of the triangles, a new int32 array (T, 3).
        """
    def get_uvs(self) -> typing.Any:
        """
        The first sample's UVs as (values float32 (K, 2), indices int32 (T, 3): the value of every corner of get_triangles()), or None when the mesh has none that fit it.
        """
    def get_velocities(self, index: typing.SupportsInt | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        """
        Velocities (V, 3) of a sample in world space, units per second; IndexError without.
        """
    def get_vertex_count(self) -> int:
        """
        Vertices of the mesh.
        """
    def has_normals(self) -> bool:
        """
        Whether every sample carries per-vertex normals.
        """
    def has_velocities(self) -> bool:
        """
        Whether every sample carries per-vertex velocities.
        """
    def positions_at(self, time: typing.SupportsFloat | typing.SupportsIndex) -> numpy.typing.NDArray[numpy.float64]:
        """
        The positions at time seconds, a new float64 array (V, 3): linear between the samples around it, the first or last sample outside their range.
        """
class OBJExporter:
    """
    Writes one cloth's current shape as OBJ text.
    """
    @staticmethod
    def export_obj(filename: str, cloth: Cloth, solver: Solver) -> None:
        """
        Exports a specific cloth instance to an OBJ file
        """
    def __init__(self) -> None:
        """
        An exporter; export_obj is static.
        """
def _count_frame_allocations(solver: Solver, world: World, delta_time: typing.SupportsFloat | typing.SupportsIndex, frames: typing.SupportsInt | typing.SupportsIndex) -> int:
    """
    Diagnostics: runs `frames` updates and returns how many native allocations (operator new calls of the engine) they made.
    """
