#pragma once
// The page's conversation ("messages" of a job's options) as each CLI takes it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "workspace/runtime_jobs.h"

namespace kelvaris {

// Every entry but transport failures and the page's own notices, each as
// <message role="...">, a line feed, the content, a line feed, </message>
// and a line feed; nothing escaped. Throws the JSON library's type error for
// a member of the wrong type.
std::string format_chat_transcript(const nlohmann::json& options);
// The content of the last entry whose role is "user"; empty when none.
std::string get_last_user_message(const nlohmann::json& options);
// Writes the earlier turns into the session folder's "history.jsonl" and adds
// "--resume", its path and "--fork-session" to the arguments; nothing when
// there is no earlier turn.
void save_claude_code_resume_history(RuntimeJob& job, const std::string& session_folder,
                                     std::vector<std::string>& arguments);

}  // namespace kelvaris
