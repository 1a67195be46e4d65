#pragma once
// The small routes that the router answers itself: opening a folder in the file
// manager or the IDE, the program info, the relay of the page's provider requests,
// the speech-recognition relay, the window buttons, opening the profile folder,
// and the permission check in front of the chat-image store.
#include <string_view>

#include "host/core/profile.h"
#include "host/server/proxy_options.h"
#include "host/server/router.h"
#include "host/server/server.h"

namespace kelvaris {

HttpReply handle_entity_open(std::string_view body);       // POST "/api/entity/open"
HttpReply handle_info(const ProfileRef& snapshot);         // GET "/api/info"
// POST "/api/proxy"; with a connection (socket >= 0) a large reply is written
// to it while it arrives, and the returned reply is marked sent.
HttpReply handle_proxy(std::string_view body, int socket = -1);
HttpReply handle_transcribe(std::string_view body);        // POST "/api/transcribe"
HttpReply handle_window_action(std::string_view body);     // POST "/api/window"
HttpReply handle_window_state();                           // GET "/api/window/state"
HttpReply handle_open_folder(const ProfileRef& snapshot);  // POST "/api/open-folder"
// POST "/api/chat-images/read" (store false) and "/api/chat-images/store" (store true).
HttpReply handle_chat_images(const ApiRequest& request, bool store);

}  // namespace kelvaris
