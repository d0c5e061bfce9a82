/*
 * Splits the two directory lists compiled in through SLUICE_INSTALLED_RESOURCE_DIRS and
 * SLUICE_INSTALLED_STDLIB_DIRS with the shared path-list splitter; a build that defines neither
 * gets empty defaults.
 */
#include "lib/sluice/sites.h"

#include "lib/sluice/prefix_path.h"

#ifndef SLUICE_INSTALLED_RESOURCE_DIRS
#define SLUICE_INSTALLED_RESOURCE_DIRS ""
#endif
#ifndef SLUICE_INSTALLED_STDLIB_DIRS
#define SLUICE_INSTALLED_STDLIB_DIRS ""
#endif

namespace sluice::sites {

std::vector<std::string> resource_dirs() {
  return prefix_path::split_path_list(SLUICE_INSTALLED_RESOURCE_DIRS);
}

std::vector<std::string> stdlib_dirs() {
  return prefix_path::split_path_list(SLUICE_INSTALLED_STDLIB_DIRS);
}

}  // namespace sluice::sites
