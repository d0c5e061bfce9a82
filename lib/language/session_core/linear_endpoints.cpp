#include "lib/language/session_core/linear_endpoints.h"
