// Printing of the client's values in test failures. For the tests only.
#pragma once

#include <ostream>

#include "lib/mcp_client/mcp_client.h"

namespace mcp_client {

inline void PrintTo(const Call_result& r, std::ostream* os) {
  *os << "{text: \"" << r.text << "\", is_error: " << (r.is_error ? "true" : "false") << "}";
}

}  // namespace mcp_client
