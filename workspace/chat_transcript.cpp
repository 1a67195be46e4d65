/*
 * Turns the messages of a job's options into what a CLI takes: one marked-up text, the last user
 * message alone, or a history file to resume from. All three read the entries through the same
 * helpers, which let an absent member fall back to a default but throw on a wrong type. The
 * history leaves out a closing user message, because that one is sent separately.
 */
#include "workspace/chat_transcript.h"

#include "host/core/helpers.h"
#include "subscriptions/claude_code.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// The empty array is static so that the returned reference stays valid when there are no messages.
const json& messages_of(const json& options) {
  static const json none = json::array();
  const auto found = options.find("messages");
  return found == options.end() ? none : *found;
}

// A member read with the type it must have when present.
template <typename T>
T member(const json& entry, const char* name, T fallback) {
  const auto found = entry.find(name);
  return found == entry.end() ? fallback : found->get<T>();
}

// Without this check a string or number in the list would pass as an entry with no members, as
// find() on a non-object simply finds nothing.
void check_entry(const json& entry) {
  if (!entry.is_object())
    throw json::type_error::create(302, "type must be object, but is " +
                                            std::string(entry.type_name()), &entry);
}

}  // namespace

std::string format_chat_transcript(const json& options) {
  std::string transcript;
  for (const json& entry : messages_of(options)) {
    check_entry(entry);
    if (member(entry, "transportError", false)) continue;
    if (member(entry, "model", std::string()) == "System") continue;
    transcript += "<message role=\"";
    // An entry without a role counts as the user's here, whereas get_last_user_message passes over
    // it.
    transcript += member(entry, "role", std::string("user"));
    transcript += "\">\n";
    transcript += member(entry, "content", std::string());
    transcript += "\n</message>\n";
  }
  return transcript;
}

std::string get_last_user_message(const json& options) {
  const json& messages = messages_of(options);
  // Walks from the end and stops at the first match, so earlier entries are not checked.
  for (auto entry = messages.rbegin(); entry != messages.rend(); ++entry) {
    check_entry(*entry);
    if (member(*entry, "role", std::string()) == "user")
      return member(*entry, "content", std::string());
  }
  return {};
}

void save_claude_code_resume_history(RuntimeJob& job, const std::string& session_folder,
                                     std::vector<std::string>& arguments) {
  // Points into job.options, which must stay unchanged until the history is built.
  std::vector<const json*> kept;
  for (const json& entry : messages_of(job.options)) {
    check_entry(entry);
    const std::string role = member(entry, "role", std::string());
    if (member(entry, "content", std::string()).empty() ||
        member(entry, "transportError", false) ||
        member(entry, "model", std::string()) == "System" || (role != "user" && role != "assistant"))
      continue;
    kept.push_back(&entry);
  }
  // The last user message travels on standard input.
  if (!kept.empty() && (*kept.back())["role"] == "user") kept.pop_back();
  // With user, assistant, user the first two remain; with a single user message nothing does, and
  // the CLI starts without --resume.
  if (kept.empty()) return;
  const std::string history =
      build_claude_code_history(kept, job.options.value("model", std::string("sonnet")),
                                job.options.value("root", std::string()));
  const std::string path = session_folder + "/history.jsonl";
  save_file_atomically(path, history);
  restrict_to_current_user(path);
  arguments.insert(arguments.end(), {"--resume", path, "--fork-session"});
}

}  // namespace kelvaris
