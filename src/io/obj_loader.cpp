#include "io/obj_loader.h"

#include <stdexcept>

namespace Brova {

bool OBJLoader::load(const std::string&, std::vector<Vector3d>&, std::vector<int>&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
