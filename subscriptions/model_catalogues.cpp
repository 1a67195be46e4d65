// The subscriptions' model catalogues: Claude's from Claude Code, ChatGPT's
// from the ChatGPT backend, which wants the Codex client version it serves.
#include "subscriptions/model_catalogues.h"

#include <exception>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "subscriptions/chatgpt_requests.h"
#include "subscriptions/claude_code.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {
namespace {

using nlohmann::json;

// The limit applies separately to the CLI run and to the registry request, so two slow sources can
// take about 10 s before the built-in version is used.
constexpr int kVersionTimeoutMs = 5000;
constexpr int kCatalogTimeoutMs = 120000;
constexpr const char* kNoModels =
    "ChatGPT не вернул пользовательские модели. Обновите список или повторите вход; служебная "
    "codex-auto-review не подходит для чата.";

// The first of `keys` whose value in the object is a string, or "".
std::string first_string(const json& object, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. A value of another type is passed over, but an empty
  // string counts as found and ends the search. On a non-object, find gives end(), so the result
  // is "".
  for (const char* key : keys) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

std::string version_from_cli() {
  const std::string exe = find_codex_exe();
  if (exe.empty()) return {};
  try {
    const ProcessResult result =
        run_cli_process({"--version"}, "", {}, false, exe, false, nullptr, false, kVersionTimeoutMs);
    // A missing "ok" counts as failure, and a wrongly typed field throws a JSON error that the
    // handler below also turns into "no version".
    if (!result.value("ok", false)) return {};
    const std::string output = result.value("output", std::string());
    // The search accepts text around the version: "codex-cli 1.2.3-beta" gives "1.2.3".
    static const std::regex pattern("codex-cli ([0-9]+[.][0-9]+[.][0-9]+)");
    std::smatch match;
    if (std::regex_search(output, match, pattern)) return match[1].str();
  } catch (const std::exception&) {
    // A CLI that cannot be started is as good as none: the registry is next.
  }
  return {};
}

std::string version_from_registry() {
  std::string body;
  const int status = send_http_request_unpacked(
      get_setting("npm_registry_url") + "/@openai/codex/latest", "GET", "", "", body,
      kVersionTimeoutMs);
  if (status != 200) return {};
  // Parsing without exceptions yields a discarded value for bad JSON, which fails the object check
  // below, so a broken reply only means falling back.
  const json document = json::parse(body, nullptr, false);
  if (!document.is_object()) return {};
  const std::string version = first_string(document, {"version"});
  // Unlike the CLI pattern, this must match the whole text: "1.2.3" passes, "1.2.3-beta" gives "".
  // The accepted value can go into a URL and a header unescaped because it holds just digits and
  // dots.
  static const std::regex pattern("[0-9]+[.][0-9]+[.][0-9]+");
  return std::regex_match(version, pattern) ? version : std::string();
}

}  // namespace

json list_subscription_models(const std::string& provider) {
  // Checked before the store is touched, so no credential is loaded for an unknown name.
  if (provider != "openai" && provider != "anthropic")
    throw std::runtime_error("Unknown subscription provider");
  SubscriptionCredential credential;
  {
    // The lock covers loading the store and choosing the credential, and ends with this block. The
    // catalogue request below may take up to 120 s and must not keep other users of the store
    // waiting.
    std::lock_guard lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    credential = get_usable_credential(store, provider);
  }
  if (provider == "anthropic") return fetch_claude_code_catalog(credential);

  const std::string version = get_codex_client_version();
  const std::string headers =
      "Authorization: Bearer " + credential.value("access", std::string()) +
      "\r\nChatGPT-Account-Id: " + credential.value("accountId", std::string()) +
      "\r\nUser-Agent: Kelvaris/0.1 (Codex/" + version + ")\r\noriginator: kelvaris";
  std::string body;
  const int status = send_http_request_unpacked(
      get_setting("chatgpt_backend_url") + "/backend-api/codex/models?client_version=" + version,
      "GET", headers, "", body, kCatalogTimeoutMs);
  // The status is judged before parsing, so an error page produces the provider's message rather
  // than a JSON error.
  if (status < 200 || status > 299) throw std::runtime_error(describe_provider_http_error(status));
  const json document = json::parse(body);

  json efforts = json::object();
  // Fills `efforts` as a side effect, so it has to run before the result is assembled. Ids that
  // were skipped get no entry there.
  json models = collect_catalog_models(document, efforts);
  if (models.empty()) throw std::runtime_error(kNoModels);
  return json{{"ok", true},
              {"models", std::move(models)},
              {"clientVersion", version},
              {"efforts", std::move(efforts)},
              {"source", "ChatGPT subscription catalog"}};
}

// "models" wins over "data", and "data" is unwrapped by recursion: {"data":{"models":["a"]}} gives
// ["a"]. An object with neither key is walked itself, and a scalar yields an empty list.
json collect_catalog_models(const json& document, json& efforts) {
  const json* walked = &document;
  if (document.is_object()) {
    if (const auto models = document.find("models"); models != document.end())
      walked = &*models;
    else if (const auto data = document.find("data"); data != document.end())
      return collect_catalog_models(*data, efforts);
  }
  CatalogContext context;
  context.efforts = &efforts;
  if (walked->is_array()) {
    for (const json& entry : *walked) add_catalog_model(context, entry, "");
  } else if (walked->is_object()) {
    // Here the key serves as the id of last resort: {"models":{"m-1":{}}} gives "m-1", while
    // {"m-1":{"slug":"m-2"}} gives "m-2".
    for (const auto& [key, entry] : walked->items()) add_catalog_model(context, entry, key);
  }
  return std::move(context.models);
}

void add_catalog_model(CatalogContext& context, const json& entry, const std::string& fallback_id) {
  std::string id;
  if (entry.is_string()) {
    id = entry.get<std::string>();
  } else if (entry.is_object()) {
    id = first_string(entry, {"slug", "id", "model"});
    const std::string visibility = first_string(entry, {"visibility"});
    if (visibility == "hide" || visibility == "hidden") return;
    // Only a boolean true drops the entry; a string or number under "disabled" is ignored.
    if (const auto disabled = entry.find("disabled");
        disabled != entry.end() && disabled->is_boolean() && disabled->get<bool>())
      return;
  } else {
    return;
  }
  if (id.empty()) id = fallback_id;
  // Stripping comes before the service-model test and the duplicate test, so both compare the
  // final id, whether it came from the entry or from the fallback.
  id = strip_openai_model_prefix(id);
  if (id.empty() || id == "codex-auto-review") return;
  // The first entry with an id wins; a later duplicate changes neither the list nor the recorded
  // efforts.
  if (!context.seen.insert(id).second) return;
  context.models.push_back(id);
  if (context.efforts != nullptr) collect_model_efforts(entry, id, *context.efforts);
}

void collect_model_efforts(const json& entry, const std::string& id, json& efforts) {
  if (!entry.is_object()) return;
  // An explicit false records an empty list, which differs from no record at all: [] says the
  // model has no levels, a missing key says the catalogue did not tell.
  if (const auto supports = entry.find("supportsEffort");
      supports != entry.end() && supports->is_boolean() && !supports->get<bool>()) {
    efforts[id] = json::array();
    return;
  }
  // The first key that holds an array is used, even an empty one; lists under different keys are
  // not merged.
  const json* levels = nullptr;
  for (const char* key : {"supported_reasoning_levels", "supportedReasoningEfforts",
                          "supportedEffortLevels", "supported_effort_levels"}) {
    const auto found = entry.find(key);
    if (found != entry.end() && found->is_array()) {
      levels = &*found;
      break;
    }
  }
  if (levels == nullptr) return;
  // Levels may be strings or objects, and unnamed ones are dropped: ["low",{"effort":"high"},{}]
  // becomes ["low","high"].
  json collected = json::array();
  for (const json& level : *levels) {
    std::string name;
    if (level.is_string())
      name = level.get<std::string>();
    else if (level.is_object())
      name = first_string(level, {"effort", "reasoningEffort", "reasoning_effort", "level"});
    if (!name.empty()) collected.push_back(std::move(name));
  }
  efforts[id] = std::move(collected);
}

std::string get_codex_client_version() {
  // Each source reports failure as "", which moves on to the next. Nothing is kept between calls
  // here, so an updated CLI is noticed at the next catalogue request.
  if (std::string version = version_from_cli(); !version.empty()) return version;
  if (std::string version = version_from_registry(); !version.empty()) return version;
  return codex_fallback_version;
}

}  // namespace kelvaris
