#include "service/ToolRoutes.h"

namespace qivo {

std::span<const ToolRoute> liveTools() {
    return {};
}

}  // namespace qivo
