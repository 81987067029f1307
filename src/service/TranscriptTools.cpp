#include "service/ToolRoutes.h"

namespace qivo {

std::span<const ToolRoute> transcriptTools() {
    return {};
}

}  // namespace qivo
