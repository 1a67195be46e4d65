#pragma once
// Runtime jobs (agent CLI sessions and terminals), their process-wide
// registry and the small operations every part of the runtime shares.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "host/core/profile.h"

namespace kelvaris {

namespace platform {
class ChildTree;
}

// Lock order: runtime_jobs_mutex, then one of a job's mutexes (never two of
// them at once), then the profile mutex.
struct RuntimeJob {
  ProfileRef profile = get_thread_profile();
  std::mutex state_mutex;
  std::mutex stdin_mutex;
  std::mutex input_mutex;
  std::condition_variable input_cv;
  std::deque<std::string> input_queue;  // input
  uint64_t input_bytes = 0;             // input
  pid_t process = -1;                   // state: the child while it runs
  // state: the child's whole tree, owned by the job's thread; a stop kills
  // it through this pointer while holding state_mutex.
  platform::ChildTree* job_object = nullptr;
  int pseudoconsole = -1;    // state: a terminal's near side while it runs
  uint64_t output_dropped = 0;  // state: stream offset of text's first byte
  uint64_t output_total = 0;    // state: stream offset past text's last byte
  std::string id;               // fixed
  std::string kind;             // fixed
  std::string status = "starting";
  std::string text;
  std::string error;
  std::string session_id;
  std::string reasoning_summary;
  nlohmann::json options;  // the job's own thread reads it without the mutex
  nlohmann::json approval;
  nlohmann::json usage = nlohmann::json::object();
  nlohmann::json trace = nlohmann::json::array();
  nlohmann::json generated_images = nlohmann::json::array();
  nlohmann::json rate_limits;
  std::set<std::string> pending_images;
  // Codex file-change items still running, item id -> their "changes": the
  // approval request names only the item, the user must see what it changes.
  nlohmann::json file_changes = nlohmann::json::object();
  int stdin_write = -1;  // stdin: the child's input (a terminal's near side)
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> finished{false};
  uint64_t started_tick = 0;  // set by make_runtime_job

  bool is_final() const {
    return status == "completed" || status == "error" || status == "stopped";
  }
};

using RuntimeJobRef = std::shared_ptr<RuntimeJob>;

extern std::map<std::string, RuntimeJobRef> runtime_jobs;
extern std::mutex runtime_jobs_mutex;
extern std::atomic<bool> app_closing;

constexpr std::size_t kRuntimeJobLimit = 16;
constexpr uint64_t kRuntimeInputLimit = 4194304;

// A new job of the calling thread's profile: a fresh 40-digit id, the kind,
// the creation tick.
RuntimeJobRef make_runtime_job(std::string kind);

// Publishes the job; purges finished jobs when the registry is full. Throws
// "Application is closing", "Close an existing runtime tab first".
void register_runtime_job(const RuntimeJobRef& job);
void unregister_runtime_job(const std::string& id);
// The job of that id in the current profile. Throws "Session not found".
RuntimeJobRef find_runtime_job(const std::string& id);

// Throws "Session input is closed", "Runtime input queue is full".
void push_runtime_job_input(RuntimeJob& job, std::string bytes);
// One compact JSON line (keys sorted), queued. Throws as push_runtime_job_input,
// and the JSON library's error for text that is not UTF-8.
void send_runtime_job_json(RuntimeJob& job, const nlohmann::json& value);
// Writes the chunk to stdin_write in slices of at most 16 KiB. Throws
// "Session input is closed", "Could not send session input".
void write_runtime_job_stdin(RuntimeJob& job, std::string_view bytes);
// Takes the oldest queued chunk; false once a stop is asked for.
bool take_runtime_job_input(RuntimeJob& job, std::string& chunk);
// The agent jobs' input writer thread body.
void run_runtime_job_input_writer(RuntimeJobRef job);
// At most 200 lines of at most 2000 bytes. Call without state_mutex held.
void append_runtime_job_trace(RuntimeJob& job, std::string_view text);
// Sets the stop flag and wakes every waiter of the input queue.
void request_runtime_job_stop(RuntimeJob& job);
// Sets the stop flag and kills the job's child tree; never fails.
void stop_runtime_job(RuntimeJob& job);
// Refuses new jobs, stops every job, waits at most about 5 s for them.
void stop_all_runtime_jobs();

}  // namespace kelvaris
