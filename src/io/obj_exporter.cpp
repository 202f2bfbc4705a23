#include "io/obj_exporter.h"

#include <stdexcept>

namespace Brova {

void OBJExporter::export_obj(const std::string&, const Cloth&, const Solver&) { throw std::logic_error("not implemented yet"); }

}  // namespace Brova
