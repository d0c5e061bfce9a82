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

// handshake, with the transport shut down when it fails; any failure is
// raised as Mcp_error. For connect_stdio and connect_http.
Handshake_result handshake_or_shutdown(Transport& transport, std::int64_t& last_request_id,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::vector<std::string>>& required_tools,
                                       std::string_view fallback_name);

}  // namespace mcp_client
