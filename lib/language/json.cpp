#include "lib/language/json.h"
