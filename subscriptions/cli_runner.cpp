// Placeholder: the command-line tool runner is being built.
#include <stdexcept>

#include "subscriptions/subscriptions.h"

namespace kelvaris {

ProcessResult run_cli_process(const std::vector<std::string>&, std::string_view,
                              const std::map<std::string, std::string>&, bool, const std::string&,
                              bool, std::atomic<bool>*, bool, uint32_t) {
  throw std::runtime_error("not_implemented");
}
void run_pipe_payload_writer(int, std::string_view) {}

}  // namespace kelvaris
