#pragma once

namespace Brova {

// Loops shorter than this run on the calling thread: waking the OpenMP team and joining it
// costs more than a thousand cheap items (a projection, a face, a particle) take, and on a
// busy machine a parallel region can stall on a descheduled worker.
constexpr long long kMinParallelItems = 1024;

}  // namespace Brova
