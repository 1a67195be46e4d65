// Placeholder until the chat-image store is built: the router answers 501.
#include "services/chat_images.h"

#include "host/core/not_implemented.h"

namespace kelvaris {

HttpReply handle_chat_images_read(std::string_view) { return not_implemented_reply(); }
HttpReply handle_chat_images_store(std::string_view) { return not_implemented_reply(); }

}  // namespace kelvaris
