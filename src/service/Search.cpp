#include "service/ToolRoutes.h"

namespace qivo {

std::span<const ToolRoute> searchTools() {
    return {};
}

}  // namespace qivo
