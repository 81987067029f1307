// Contract constants shared with the running app and published by the status tool.
#pragma once

#include <string_view>

#include "json/AgentJSON.h"

namespace qivo::MCPContract {

// Bridge contract version; the app must speak the same one.
inline constexpr int version = 2;
inline constexpr std::string_view serverVersion = "1.3.0";

// The 13 capabilities, built once.
const AgentJSON& capabilities();

}  // namespace qivo::MCPContract
