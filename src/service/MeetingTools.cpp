#include "service/ToolRoutes.h"

namespace qivo {

std::span<const ToolRoute> meetingTools() {
    return {};
}

}  // namespace qivo
