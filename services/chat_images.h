#pragma once
// Chat images: reading an image file for the page and storing pasted images.
#include <string_view>

#include "host/core/http_reply.h"

namespace kelvaris {

// body: the request's JSON text. Each answers with its own status and content
// type (image bytes on success, {"error":code} otherwise); raises nothing.
HttpReply handle_chat_images_read(std::string_view body);
HttpReply handle_chat_images_store(std::string_view body);

}  // namespace kelvaris
