// Placeholder until the model-server discovery is built: the router answers 501.
#include "integrations/model_servers.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

nlohmann::json handle_ollama_start(std::string_view) { return not_implemented_result(); }

}  // namespace kelvaris
