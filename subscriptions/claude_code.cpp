// Claude subscription turns and the model catalogue. Each turn runs Claude
// Code once in print mode under the stored OAuth token, in a private folder of
// its own that holds the system prompt and, for a conversation, a session log
// Claude Code resumes from (forked, so the log is never changed).
#include "subscriptions/claude_code.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "host/core/helpers.h"
#include "host/core/profile.h"
#include "subscriptions/model_catalogues.h"

namespace kelvaris {
namespace {

using nlohmann::json;

constexpr const char* kNotEndingWithUser =
    "Claude: запрос должен завершаться сообщением пользователя.";
constexpr const char* kNoImages = "Claude: не удалось подготовить изображения для запроса.";
constexpr const char* kRefused =
    "Claude Code отклонил запрос. Проверьте вход, доступность модели и лимит подписки.";
constexpr const char* kImagesRefused =
    "Claude Code отклонил запрос с изображениями. Проверьте вход, доступность модели и лимит "
    "подписки.";
// Claude Code reads an argument that begins with "-" as an option of its own,
// so such a "model" could switch on anything the command line offers.
constexpr const char* kModelLooksLikeOption =
    "Claude: название модели не может начинаться с дефиса.";
constexpr const char* kNoRandom = "Системный источник случайных чисел недоступен.";
constexpr const char* kCannotWrite = "Не удалось записать файлы запроса Claude Code.";
constexpr const char* kNoVersionedModels =
    "Claude Code did not return versioned models. Update Claude Code and refresh the catalog.";
constexpr const char* kCatalogRequestId = "kelvaris-catalog";
constexpr std::string_view kNameSeparator = " \xC2\xB7 ";  // " · "

std::string runtime_folder() { return get_thread_profile_dir() + "/claude-runtime"; }

// The API key variables are blanked so that a key set elsewhere does not take the place of the
// subscription's OAuth token.
std::map<std::string, std::string> claude_environment(const SubscriptionCredential& credential) {
  return {{"CLAUDE_CODE_OAUTH_TOKEN", credential.value("access", std::string())},
          {"ANTHROPIC_API_KEY", ""},
          {"ANTHROPIC_AUTH_TOKEN", ""},
          {"CLAUDECODE", ""},
          {"CLAUDE_CONFIG_DIR", runtime_folder()}};
}

// The chat path calls this before it loads a credential or makes a folder, so a bad name fails
// early. "sonnet" stands in for an absent model, not for an empty one.
std::string model_of(const json& request) {
  std::string model = request.value("model", std::string("sonnet"));
  if (model.starts_with('-')) throw std::runtime_error(kModelLooksLikeOption);
  return model;
}

const json& messages_of(const json& request) {
  // Static, because callers keep references and pointers into the returned array; those into
  // `request` last as long as `request` does.
  static const json none = json::array();
  const auto found = request.find("messages");
  const json& messages = found == request.end() ? none : *found;
  messages.get_ref<const json::array_t&>();  // anything but an array is a type error
  return messages;
}

// Just the JSON boolean true counts: 1, "true" and an absent member give false.
bool is_true(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && *found == true;
}

void write_private_file(const std::string& path, std::string_view bytes) {
  if (!save_file_atomically(path, bytes)) throw std::runtime_error(kCannotWrite);
  restrict_to_current_user(path);
}

std::string new_uuid() {
  std::string uuid = make_uuid_v4();
  if (uuid.empty()) throw std::runtime_error(kNoRandom);
  return uuid;
}

// The removal of a request's folder, however the request ends.
class FolderRemover {
 public:
  explicit FolderRemover(std::string path) : path_(std::move(path)) {}
  // A copy would remove the same folder a second time, perhaps while the other owner still needs
  // it.
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  ~FolderRemover() { remove_folder_tree(path_); }

 private:
  std::string path_;
};

// Empties the open folder `folder_fd`; every entry is looked at, never
// followed, so a link put inside takes nothing outside with it.
void empty_folder_at(int folder_fd) {
  // closedir also closes the descriptor it was opened on, so the listing gets a duplicate and
  // folder_fd stays usable for the removals below.
  const int list_fd = ::dup(folder_fd);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  // On failure fdopendir has not taken the descriptor, so it is closed here.
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  // Names are collected before anything is deleted, since removing entries during a listing makes
  // what readdir returns uncertain. Closing the listing first also means the recursion holds one
  // descriptor per level.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The look did not follow links, so a link to a folder lands here and is itself removed.
    if (!S_ISDIR(info.st_mode)) {
      ::unlinkat(folder_fd, name.c_str(), 0);
      continue;
    }
    // O_NOFOLLOW: a folder swapped for a link since the look is not entered.
    const int child =
        ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    // The child must be emptied first, as AT_REMOVEDIR works on empty folders. Failures are passed
    // over, so a folder with a stubborn entry stays behind.
    empty_folder_at(child);
    ::close(child);
    ::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// The tail of both command lines: no tools, no MCP servers, no settings files
// and no session of Claude Code's own.
void append_isolation_args(std::vector<std::string>& args, const std::string& system_path) {
  // The file must exist until the process ends. An empty string after an option is a real
  // argument, meaning an empty list, and must not be dropped.
  args.emplace_back("--append-system-prompt-file");
  args.push_back(system_path);
  for (const char* arg :
       {"--tools", "", "--strict-mcp-config", "--setting-sources", "", "--no-session-persistence"})
    args.emplace_back(arg);
}

// The one JSON document of print mode; some versions say something first.
json parse_print_output(const std::string& output) {
  // Tries the whole output, then the text from the first brace: "Note\n{...}" parses on the second
  // try. A brace inside the opening words, or text after the document, leaves the result
  // discarded, which the caller sees as not an object.
  json document = json::parse(output, nullptr, false);
  if (!document.is_discarded()) return document;
  const std::size_t brace = output.find('{');
  if (brace == std::string::npos) return json(json::value_t::discarded);
  return json::parse(std::string_view(output).substr(brace), nullptr, false);
}

}  // namespace

// Writes one JSON line for each turn, tied together by ids. For three turns A, B and C the
// parentUuid values are null, A's uuid and B's uuid, and the three share one sessionId. The
// pointers must refer to messages that outlive the call.
std::string build_claude_code_history(const std::vector<const json*>& turns, const std::string& model,
                                      const std::string& cwd) {
  const std::string session = new_uuid();
  std::string lines;
  json parent = nullptr;
  for (const json* turn : turns) {
    const std::string role = turn->value("role", std::string("user"));
    const std::string text = turn->value("content", std::string());
    const std::string uuid = new_uuid();
    json message;
    if (role == "assistant") {
      // Assistant text is wrapped in a content block with the fields of a finished model message;
      // the zero token counts are fillers, not figures taken from the turn.
      message = {{"role", "assistant"},
                 {"content", json::array({{{"type", "text"}, {"text", text}}})},
                 {"type", "message"},
                 {"id", uuid},
                 {"model", model},
                 {"stop_reason", "end_turn"},
                 {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}};
    } else {
      message = {{"role", "user"}, {"content", text}};
    }
    const json line = {
        {"type", role},         {"message", message},   {"uuid", uuid}, {"parentUuid", parent},
        {"sessionId", session}, {"isSidechain", false}, {"cwd", cwd}};
    lines += line.dump();
    lines += '\n';
    // Set after the line is built; earlier, the line would name itself as its parent.
    parent = uuid;
  }
  return lines;
}

// A missing path is no error, and a link at `path` is removed without touching its target. Removal
// is best effort: failures are not reported.
void remove_folder_tree(const std::string& path) {
  struct stat info {};
  if (::fstatat(AT_FDCWD, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  empty_folder_at(folder);
  ::close(folder);
  ::rmdir(path.c_str());
}

// With {"reasoning": "extra"} this adds --effort xhigh; with "none", "minimal" or an unknown word
// it adds nothing.
void append_claude_code_effort_args(std::vector<std::string>& args, const json& options) {
  std::string effort;
  try {
    effort = normalize_reasoning_effort(options, true);
  } catch (const json::exception&) {
    return;  // options of the wrong shape ask for no effort
  }
  if (effort.empty()) return;
  args.emplace_back("--effort");
  args.push_back(std::move(effort));
}

// For "data:image/png;base64,AAAA" the comma is at 21, the header is "image/png;base64" and the
// payload "AAAA". The payload is not decoded or checked here, and the outputs are written on
// success only.
bool parse_base64_data_url(std::string_view url, std::string& media_type, std::string& payload) {
  if (url.size() <= 4 || !url.starts_with("data:")) return false;
  const std::size_t comma = url.find(',');
  if (comma == std::string_view::npos || comma < 6) return false;
  const std::string_view header = url.substr(5, comma - 5);
  std::string_view media = header;
  if (const std::size_t semicolon = header.find(';'); semicolon != std::string_view::npos) {
    if (header.substr(semicolon + 1) != "base64") return false;
    media = header.substr(0, semicolon);
  }
  if (media != "image/png" && media != "image/jpeg" && media != "image/webp" &&
      media != "image/gif")
    return false;
  const std::string_view data = url.substr(comma + 1);
  if (data.empty()) return false;
  media_type = media;
  payload = data;
  return true;
}

json build_claude_code_reply(const json& result) {
  const json usage = result.value("usage", json::object());
  const auto count = [&usage](const char* key) { return usage.value(key, int64_t{0}); };
  // The three input counts are separate shares of the prompt: 10 plain, 200 written to the cache
  // and 3,000 read from it make 3,210. With 50 output tokens the total is 3,260 and cachedTokens
  // is 3,000.
  const int64_t prompt = count("input_tokens") + count("cache_creation_input_tokens") +
                         count("cache_read_input_tokens");
  const int64_t completion = count("output_tokens");
  json reply_usage = {
      {"promptTokens", prompt},
      {"completionTokens", completion},
      {"totalTokens", prompt + completion},
      {"estimated", !(usage.contains("input_tokens") && usage.contains("output_tokens"))}};
  if (usage.contains("cache_read_input_tokens"))
    reply_usage["cachedTokens"] = count("cache_read_input_tokens");
  return {{"ok", true},
          {"text", result.value("result", std::string())},
          {"usage", std::move(reply_usage)}};
}

// Sends the whole conversation as one user message: a text transcript, then the pictures in order.
// No history file is used here, so earlier turns reach the model through the transcript alone.
json run_claude_code_image_request(const json& request, const SubscriptionCredential& credential,
                                   const std::string& system_prompt_path) {
  const std::string model = model_of(request);
  std::string transcript;
  json images = json::array();
  for (const json& message : messages_of(request)) {
    const std::string role = message.value("role", std::string("user"));
    // System and developer text is already in the file at system_prompt_path, written by the
    // caller.
    if (role != "user" && role != "assistant") continue;
    const std::string content = message.value("content", std::string());
    if (!content.empty()) {
      if (!transcript.empty()) transcript += "\n\n";
      transcript += role + ": " + content;
    }
    if (role != "user") continue;
    const auto pictures = message.find("images");
    if (pictures == message.end() || !pictures->is_array()) continue;
    for (const json& picture : *pictures) {
      std::string media_type, data;
      // A picture that is not a supported data URL is skipped, and the request goes on with the
      // rest.
      if (!picture.is_string() ||
          !parse_base64_data_url(picture.get_ref<const std::string&>(), media_type, data))
        continue;
      images.push_back(
          {{"type", "image"},
           {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}});
    }
  }
  // Pictures without any text in the conversation also end here.
  if (images.empty() || transcript.empty()) throw std::runtime_error(kNoImages);

  json content = json::array({{{"type", "text"}, {"text", transcript}}});
  for (json& image : images) content.push_back(std::move(image));
  const json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}};

  std::vector<std::string> args = {
      "--print",     "--input-format", "stream-json", "--output-format",
      "stream-json", "--verbose",      "--model",     model};
  append_isolation_args(args, system_prompt_path);
  append_claude_code_effort_args(args, request);

  const ProcessResult run =
      run_cli_process(args, line.dump() + "\n", claude_environment(credential), false, "", false,
                      nullptr, false, 0);
  const std::string& output = run["output"].get_ref<const std::string&>();
  json result = json(json::value_t::discarded);
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    // Lines that are not JSON come back discarded and fail is_object(), which must be tested first
    // because value() throws on a non-object. If several result events arrive, the last one is
    // kept.
    json event = json::parse(std::string_view(output).substr(start, end - start), nullptr, false);
    if (event.is_object() && event.value("type", json()) == "result") result = std::move(event);
    start = end + 1;
  }
  if (run.value("ok", false) && result.is_object() && !is_true(result, "is_error"))
    return build_claude_code_reply(result);
  throw std::runtime_error(kImagesRefused);
}

json run_claude_code_chat_request(const json& request) {
  const std::string model = model_of(request);

  SubscriptionCredential credential;
  {
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    credential = get_usable_credential(store, "anthropic");
  }

  const std::string name = make_random_hex(16);
  if (name.empty()) throw std::runtime_error(kNoRandom);
  const std::string folder = runtime_folder() + "/requests/" + name;
  std::filesystem::create_directories(folder);
  // Declared before the folder is restricted or filled, so later exceptions also remove it. It is
  // destroyed after the return value is computed, by which time the run that reads the files is
  // over.
  const FolderRemover remover(folder);
  restrict_to_current_user(folder);

  std::string system_prompt = request.value("system", std::string());
  std::vector<const json*> conversation;
  bool has_images = false;
  for (const json& message : messages_of(request)) {
    const std::string role = message.value("role", std::string("user"));
    if (role == "system" || role == "developer") {
      system_prompt += "\n\n";
      system_prompt += message.value("content", std::string());
    } else if (role == "user" || role == "assistant") {
      conversation.push_back(&message);
      const auto pictures = message.find("images");
      // A message without a role is taken as a user turn, but its images do not switch to the
      // image path.
      if (role == "user" && message.contains("role") && pictures != message.end() &&
          pictures->is_array() && !pictures->empty())
        has_images = true;
    }
  }
  const std::string system_path = folder + "/system.txt";
  write_private_file(system_path, system_prompt);

  // Returns before the ending check below, so a conversation with images may end with an assistant
  // turn.
  if (has_images) return run_claude_code_image_request(request, credential, system_path);

  // The role must be stated here: the fallback is "" rather than "user", so a last message without
  // one is refused. The empty test comes first because back() needs an element.
  if (conversation.empty() || conversation.back()->value("role", std::string()) != "user")
    throw std::runtime_error(kNotEndingWithUser);
  const std::string prompt = conversation.back()->value("content", std::string());
  // What is left is history; the last turn travels as the prompt, so keeping it would send it
  // twice.
  conversation.pop_back();

  std::vector<std::string> args = {"--print", "--output-format", "json", "--model", model};
  append_isolation_args(args, system_path);
  if (!conversation.empty()) {
    const std::string history_path = folder + "/history.jsonl";
    write_private_file(history_path, build_claude_code_history(conversation, model, runtime_folder()));
    args.insert(args.end(), {"--resume", history_path, "--fork-session"});
  }
  append_claude_code_effort_args(args, request);

  const ProcessResult run = run_cli_process(args, prompt, claude_environment(credential), false, "",
                                            false, nullptr, false, 0);
  const json document = parse_print_output(run["output"].get_ref<const std::string&>());
  if (run.value("ok", false) && document.is_object() && !is_true(document, "is_error"))
    return build_claude_code_reply(document);
  throw std::runtime_error(kRefused);
}

json fetch_claude_code_catalog(const SubscriptionCredential& credential) {
  const std::vector<std::string> args = {"--print",
                                         "--input-format",
                                         "stream-json",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--permission-prompt-tool",
                                         "stdio",
                                         "--strict-mcp-config",
                                         "--setting-sources",
                                         "",
                                         "--no-session-persistence"};
  // Asks for the initialize answer, which lists the models; no user message is sent along with it.
  const json request = {{"type", "control_request"},
                        {"request_id", kCatalogRequestId},
                        {"request", {{"subtype", "initialize"}, {"hooks", json::object()}}}};
  // The run's own verdict does not matter: the early end after the answer, a
  // time-out or an error exit all leave whatever arrived to be read.
  const ProcessResult run =
      run_cli_process(args, request.dump() + "\n", claude_environment(credential), false, "", false,
                      nullptr, true, 0);
  const std::string& output = run["output"].get_ref<const std::string&>();

  json models = json::array(), names = json::object(), aliases = json::object(),
       efforts = json::object();
  std::set<std::string> taken;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const json line =
        json::parse(std::string_view(output).substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!line.is_object() || line.value("type", json()) != "control_response") continue;
    const json entries = line.value("response", json::object())
                             .value("response", json::object())
                             .value("models", json::array());
    for (const json& entry : entries) {
      entry.get_ref<const json::object_t&>();  // anything else is a type error
      std::string id;
      // For {"value": "sonnet", "resolvedModel": "claude-x-1", "description": "X 1 · fast"} the id
      // is "claude-x-1", its name "X 1", and the alias "sonnet" points to it.
      if (entry.contains("resolvedModel"))
        id = entry.at("resolvedModel").get<std::string>();
      else if (entry.contains("value"))
        id = entry.at("value").get<std::string>();
      // An entry known just by a short alias is left out, as the catalogue lists versioned ids.
      if (!id.starts_with("claude-")) continue;
      const std::string description = entry.value("description", id);
      const std::size_t separator = description.find(kNameSeparator);
      // Without the separator the whole description is ignored and the id serves as the name.
      const std::string name =
          description.size() >= kNameSeparator.size() && separator != std::string::npos
              ? description.substr(0, separator)
              : id;
      // Several aliases may resolve to one id: the list keeps it once, in the order first seen,
      // while a later entry replaces its name.
      if (taken.insert(id).second) models.push_back(id);
      names[id] = name;
      aliases[entry.value("value", id)] = id;
      collect_model_efforts(entry, id, efforts);
    }
  }
  // A run that failed before answering ends here too.
  if (models.empty()) throw std::runtime_error(kNoVersionedModels);
  return {{"ok", true},
          {"models", std::move(models)},
          {"names", std::move(names)},
          {"aliases", aliases},
          {"efforts", std::move(efforts)},
          {"source", "Claude Code initialize catalog"}};
}

}  // namespace kelvaris
