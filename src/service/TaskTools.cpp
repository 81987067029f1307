#include "service/ToolRoutes.h"

namespace qivo {

std::span<const ToolRoute> taskTools() {
    return {};
}

}  // namespace qivo
