// Helpers shared by the parts of the MCP client; not for other libraries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/language/json.h"
#include "lib/mcp_client/mcp_client.h"

namespace mcp_client {

// The qualified names of tools, as a JSON array (for "mcp_connected").
language::json::Value tool_names_json(const std::vector<Mcp_tool>& tools);

// The host of an http(s) URL (no user information, port or brackets);
// empty when the URL has none.
std::string url_host(std::string_view url);

}  // namespace mcp_client
