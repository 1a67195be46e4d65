/*
 * Keeps the registry of jobs and moves input to their children. Senders append chunks to a job's
 * bounded queue, and its writer thread takes them in order and writes them to the child's input.
 * The stop flag ends this path at each step: it refuses new chunks, wakes a waiting writer and
 * breaks off a blocked write. At shutdown the same flag is set on all registered jobs before the
 * wait for their threads.
 */
#include "workspace/runtime_jobs.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/core/helpers.h"
#include "platform/child_processes.h"

namespace kelvaris {

// Holds shared references, so erasing an entry does not destroy a job that a thread or a request
// still uses.
std::map<std::string, RuntimeJobRef> runtime_jobs;
std::mutex runtime_jobs_mutex;
std::atomic<bool> app_closing{false};

namespace {

constexpr std::size_t kTraceLineLimit = 2000;
constexpr std::size_t kTraceLines = 200;
constexpr std::size_t kWriteSlice = 16384;
constexpr auto kShutdownWait = std::chrono::milliseconds(5000);

const char* const kInputClosed = "Session input is closed";

}  // namespace

RuntimeJobRef make_runtime_job(std::string kind) {
  auto job = std::make_shared<RuntimeJob>();
  job->id = make_random_hex(20);
  job->kind = std::move(kind);
  job->started_tick = get_tick_count_ms();
  return job;
}

void register_runtime_job(const RuntimeJobRef& job) {
  std::lock_guard lock(runtime_jobs_mutex);
  // Tested under the registry's mutex, while stop_all_runtime_jobs sets the flag before taking it.
  // A job is therefore either refused here or already in the list that gets stopped.
  if (app_closing) throw std::runtime_error("Application is closing");
  // Finished jobs are purged only when all 16 places are taken, so until then their result can
  // still be polled.
  if (runtime_jobs.size() >= kRuntimeJobLimit) {
    // Only the status counts: a job whose thread still cleans up is freed
    // when that thread lets go of it.
    std::erase_if(runtime_jobs, [](const auto& entry) {
      std::lock_guard state(entry.second->state_mutex);
      return entry.second->is_final();
    });
  }
  if (runtime_jobs.size() >= kRuntimeJobLimit)
    throw std::runtime_error("Close an existing runtime tab first");
  runtime_jobs[job->id] = job;
}

void unregister_runtime_job(const std::string& id) {
  std::lock_guard lock(runtime_jobs_mutex);
  runtime_jobs.erase(id);
}

RuntimeJobRef find_runtime_job(const std::string& id) {
  std::lock_guard lock(runtime_jobs_mutex);
  const auto found = runtime_jobs.find(id);
  // A job of another profile is reported just like an unknown id.
  if (found == runtime_jobs.end() || !is_profile_ref_current(found->second->profile))
    throw std::runtime_error("Session not found");
  return found->second;
}

void push_runtime_job_input(RuntimeJob& job, std::string bytes) {
  std::lock_guard lock(job.input_mutex);
  if (job.stop_requested) throw std::runtime_error(kInputClosed);
  // Counts the bytes still queued: with 4194300 waiting, a chunk of 4 fits and one of 5 is refused
  // whole. take_runtime_job_input lowers the count again, so both must change under input_mutex.
  if (job.input_bytes + bytes.size() > kRuntimeInputLimit)
    throw std::runtime_error("Runtime input queue is full");
  job.input_bytes += bytes.size();
  job.input_queue.push_back(std::move(bytes));
  job.input_cv.notify_one();
}

void send_runtime_job_json(RuntimeJob& job, const nlohmann::json& value) {
  // The newline ends the message; dump() escapes line breaks inside strings, so one line is
  // exactly one message.
  push_runtime_job_input(job, value.dump() + "\n");
}

void write_runtime_job_stdin(RuntimeJob& job, std::string_view bytes) {
  // Held for the whole chunk, so that two writers cannot mix their bytes.
  std::lock_guard lock(job.stdin_mutex);
  if (job.stdin_write < 0) throw std::runtime_error(kInputClosed);
  // The descriptor is non-blocking: a child that stops reading must not hold
  // this thread past a stop.
  while (!bytes.empty()) {
    const std::size_t slice = std::min(bytes.size(), kWriteSlice);
    const ssize_t written = ::write(job.stdin_write, bytes.data(), slice);
    if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Looked at before each wait of at most 50 ms, so a full pipe delays a stop only briefly.
      if (job.stop_requested) throw std::runtime_error(kInputClosed);
      pollfd ready{job.stdin_write, POLLOUT, 0};
      ::poll(&ready, 1, 50);
      continue;
    }
    // Zero counts as failure too, since a write that makes no progress would repeat forever.
    if (written <= 0) throw std::runtime_error("Could not send session input");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool take_runtime_job_input(RuntimeJob& job, std::string& chunk) {
  std::unique_lock lock(job.input_mutex);
  job.input_cv.wait(lock, [&] { return job.stop_requested || !job.input_queue.empty(); });
  if (job.stop_requested) return false;  // what is still queued is dropped
  chunk = std::move(job.input_queue.front());
  job.input_queue.pop_front();
  job.input_bytes -= chunk.size();
  return true;
}

void run_runtime_job_input_writer(RuntimeJobRef job) {
  try {
    std::string chunk;
    while (take_runtime_job_input(*job, chunk)) write_runtime_job_stdin(*job, chunk);
  } catch (const std::exception& failure) {
    // A write that fails after a stop is expected and must not replace the final status, such as
    // the "completed" set by finish_turn.
    if (job->stop_requested) return;
    {
      std::lock_guard lock(job->state_mutex);
      job->status = "error";
      job->error = failure.what();
    }
    request_runtime_job_stop(*job);
  }
}

void append_runtime_job_trace(RuntimeJob& job, std::string_view text) {
  std::lock_guard lock(job.state_mutex);
  job.trace.push_back(std::string(text.substr(0, kTraceLineLimit)));
  // The oldest line goes first: adding a 201st removes the first.
  if (job.trace.size() > kTraceLines) job.trace.erase(job.trace.begin());
}

void request_runtime_job_stop(RuntimeJob& job) {
  {
    // Under the queue's mutex, so that a writer about to wait cannot miss it.
    std::lock_guard lock(job.input_mutex);
    job.stop_requested = true;
  }
  job.input_cv.notify_all();
}

void stop_runtime_job(RuntimeJob& job) {
  // The flag comes before the kill, so that the writer takes a failed write to the dying child for
  // a stop and not for an error.
  request_runtime_job_stop(job);
  // The job's thread clears job_object under this mutex before it reaps the
  // child, so the group's number cannot have been reused here.
  std::lock_guard lock(job.state_mutex);
  if (job.job_object != nullptr) job.job_object->kill_tree();
}

void stop_all_runtime_jobs() {
  app_closing = true;
  std::vector<RuntimeJobRef> jobs;
  {
    std::lock_guard lock(runtime_jobs_mutex);
    for (const auto& entry : runtime_jobs) jobs.push_back(entry.second);
  }
  // Works on the copied references, so the registry's mutex is free while jobs are stopped and
  // waited for.
  for (const RuntimeJobRef& job : jobs) stop_runtime_job(*job);
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    bool all_finished = true;
    for (const RuntimeJobRef& job : jobs) all_finished = all_finished && job->finished;
    // After the time limit the function returns even if a job has not finished.
    if (all_finished || std::chrono::steady_clock::now() - started > kShutdownWait) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kelvaris
