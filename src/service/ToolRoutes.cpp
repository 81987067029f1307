/*
 * Merges the route tables of the five tool families into one list sorted by name, which each
 * lookup then searches by halving.
 */
#include "service/ToolRoutes.h"

#include <algorithm>
#include <vector>

namespace qivo {

ToolHandler localRoute(std::string_view tool) {
    static const std::vector<ToolRoute> table = [] {
        std::vector<ToolRoute> all;
        for (const auto family : {meetingTools, transcriptTools, taskTools, searchTools, liveTools}) {
            const std::span<const ToolRoute> routes = family();
            all.insert(all.end(), routes.begin(), routes.end());
        }
        // The lookup below relies on this order; unsorted, it could miss a listed tool.
        std::sort(all.begin(), all.end(),
                  [](const ToolRoute& a, const ToolRoute& b) { return a.name < b.name; });
        return all;
    }();
    const auto found =
        std::lower_bound(table.begin(), table.end(), tool,
                         [](const ToolRoute& route, std::string_view name) { return route.name < name; });
    // The search stops at the first name not less than the tool, which may be a different one, so
    // equality is checked too.
    return found != table.end() && found->name == tool ? found->handler : nullptr;
}

}  // namespace qivo
