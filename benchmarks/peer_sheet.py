"""The hanging sheet of benchmarks/compare.py, built in the peer engine pyPBD.

Runs under the Python 3.13 environment made by benchmarks/setup_peer.sh (pyPBD has no 3.14
wheel), so it imports nothing from Velmar. Prints one JSON line:

    benchmarks/.peer-venv/bin/python benchmarks/peer_sheet.py [--size N] [--frames F]

The scene matches Velmar's grid constraint for constraint: the same particles in the same
order (row-major in the x-y plane, y up), XPBD distance constraints on the same structural and
shear pairs with stiffness 1 / compliance, one four-particle bending constraint per quad on the
same diagonal (pyPBD's dihedral constraint; its stiffness does not change the cost), the two top
corners fixed, 15 substeps, 2 iterations, 60 frames per second, gravity -9.81 along y, no
collision detection (pyPBD has no self-contact).
"""

import argparse
import json
import statistics
import time

import numpy as np
import pypbd

STRUCTURAL_COMPLIANCE = 1e-6
SHEAR_COMPLIANCE = 1e-6
BENDING_STIFFNESS = 0.1


def build(size, spacing):
    sim = pypbd.Simulation.getCurrent()
    sim.initDefault()
    model = sim.getModel()
    extent = (size - 1) * spacing
    model.addRegularTriangleModel(size, size, np.zeros(3), np.eye(3), np.array([extent, extent]))

    def pid(r, c):
        return r * size + c

    for r in range(size):
        for c in range(size):
            if c < size - 1:
                model.addDistanceConstraint_XPBD(pid(r, c), pid(r, c + 1), 1 / STRUCTURAL_COMPLIANCE)
            if r < size - 1:
                model.addDistanceConstraint_XPBD(pid(r, c), pid(r + 1, c), 1 / STRUCTURAL_COMPLIANCE)
            if r < size - 1 and c < size - 1:
                p00, p01, p10, p11 = pid(r, c), pid(r, c + 1), pid(r + 1, c), pid(r + 1, c + 1)
                model.addDistanceConstraint_XPBD(p00, p11, 1 / SHEAR_COMPLIANCE)
                model.addDistanceConstraint_XPBD(p01, p10, 1 / SHEAR_COMPLIANCE)
                # Shared edge p00-p11 first, then the two wings, as Velmar's bending row.
                model.addDihedralConstraint(p00, p11, p01, p10, BENDING_STIFFNESS)
    particles = model.getParticles()
    for col in (0, size - 1):
        particles.setMass(pid(size - 1, col), 0.0)
    model.initConstraintGroups()

    step = sim.getTimeStep()
    step.setValueUInt(pypbd.TimeStepController.NUM_SUB_STEPS, 15)
    step.setValueUInt(pypbd.TimeStepController.MAX_ITERATIONS, 2)
    pypbd.TimeManager.getCurrent().setTimeStepSize(1 / 60)
    return model, step


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=100)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--frames", type=int, default=20)
    args = parser.parse_args()

    model, step = build(args.size, 0.01)
    for _ in range(args.warmup):
        step.step(model)
    samples, cpu_samples = [], []
    for _ in range(args.frames):
        start, cpu_start = time.perf_counter(), time.process_time()
        step.step(model)
        samples.append((time.perf_counter() - start) * 1e3)
        cpu_samples.append((time.process_time() - cpu_start) * 1e3)
    particles = model.getParticles()
    lowest = min(particles.getPosition(i)[1] for i in range(particles.size()))
    constraints = len(model.getConstraints())
    print(
        json.dumps(
            {
                "ms": statistics.median(samples),
                "cpu_ms": statistics.median(cpu_samples),
                "min_ms": min(samples),
                "max_ms": max(samples),
                "particles": particles.size(),
                "projections": constraints * 15 * 2,
                "groups": len(model.getConstraintGroups()),
                "finite": bool(np.isfinite(lowest)),
            }
        )
    )


if __name__ == "__main__":
    main()
