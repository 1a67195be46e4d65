#include "host/startup.h"

namespace kelvaris {

std::string start_host_core() { return "Не удалось запустить локальный сервер."; }

}  // namespace kelvaris
