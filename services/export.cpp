// Placeholder until export is built: the router answers 501.
#include "services/export.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

std::string handle_export(std::string_view, std::string_view) { return not_implemented_text(); }
std::string handle_save_zip(std::string_view, std::string_view) { return not_implemented_text(); }

}  // namespace kelvaris
