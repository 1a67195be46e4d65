#pragma once
// Chat images: an encrypted per-profile store for pictures of chats, and the
// guarded read of picture files that a chat names.
#include <string>
#include <string_view>

#include "host/core/http_reply.h"

namespace kelvaris {

// body: the raw image (store) or the request's JSON text (read). Each answers
// with its own status and content type (image bytes or {"id","mime"} on
// success, {"error":code} otherwise); raises nothing.
HttpReply handle_chat_images_read(std::string_view body);
HttpReply handle_chat_images_store(std::string_view body);

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the bytes'
// signature; empty for anything else.
std::string sniff_image_mime_type(std::string_view bytes);
// An absolute path on a local, non-removable disk.
bool is_fixed_drive_path(const std::string& path);
// `path` lies below `folder` (component by component, at least one deeper);
// false unless `folder` is a fixed-drive path. A folder is not inside itself.
bool is_path_inside(const std::string& path, const std::string& folder);
// Inside the user's Downloads, Desktop or Pictures folder, or the coding
// agent's ~/.codex/generated_images.
bool is_in_allowed_image_folder(const std::string& path);

}  // namespace kelvaris
