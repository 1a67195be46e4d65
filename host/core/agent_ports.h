#pragma once
// The local agent servers (switched off in this build): only their port files
// matter, so that the HTTP client and the browser tabs refuse their ports.
#include <string>

namespace kelvaris {

// The port in <folder>/data/server.port (1..65535), else `default_port`; 0 for
// an empty folder. Read afresh on every call.
int load_agent_server_port(const std::string& server_folder, int default_port);

}  // namespace kelvaris
