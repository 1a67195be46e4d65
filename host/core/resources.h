#pragma once
// The program's embedded resources: the page and its assets, linked into the
// binary at build time (cmake/resources.cmake) and looked up by numeric id.
#include <cstddef>
#include <string>

namespace kelvaris {

struct EmbeddedResource {
  int id;
  const char* begin;
  const char* end;
};

// Generated table of every resource the build linked in.
const EmbeddedResource* embedded_resources(std::size_t& count);

// The bytes of resource `id`, or empty bytes when the program has no such resource.
std::string load_rcdata_resource(int id);

}  // namespace kelvaris
