/*
 * Walks the generated table in order and copies out the first row whose id matches.
 */
#include "host/core/resources.h"

namespace kelvaris {

std::string load_rcdata_resource(int id) {
  std::size_t count = 0;
  const EmbeddedResource* rows = embedded_resources(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (rows[i].id == id) return std::string(rows[i].begin, rows[i].end);
  }
  return {};
}

}  // namespace kelvaris
