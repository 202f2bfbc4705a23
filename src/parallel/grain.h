#pragma once

namespace Brova {

// Scenes with fewer particles than this run on one thread: a parallel region's barriers cost
// more than splitting a thousand cheap items (a projection, a face, a particle) saves.
constexpr long long kMinParallelItems = 1024;
// Inside a region, a colour group with fewer members than this runs on the leader alone: a
// barrier (about a microsecond with the team awake) costs more than sharing it saves.
constexpr long long kMinSharedGroup = 256;

}  // namespace Brova
