// The server's connection threads: handing, parking, the bound on parked
// threads, idle ends and stopping. Sockets are plain numbers here; the serve
// function only records them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/server/connection_workers.h"

namespace kelvaris {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Exercises a pool of threads that serve the sockets handed to it, using a serve function that
// just notes which thread got which number. The tests hand over sockets, use the recorder's hold
// and release to make serving overlap or finish, and read the pool's live and parked counts.
// Threads change those counts in their own time, so a state still to come is polled for through
// eventually. The recorder is declared before the pool in each test and so outlives the threads
// that call into it.
template <typename Condition>
bool eventually(Condition condition) {
  const Clock::time_point deadline = Clock::now() + 10s;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Records which thread served which socket; while held, serving waits until
// released, so that connections overlap.
class Recorder {
 public:
  std::function<void(int)> serve() {
    return [this](int socket) {
      std::unique_lock lock(mutex_);
      // The entry is written before the wait, so served_count counts connections that have begun,
      // not ones that have ended.
      served_.push_back({socket, std::this_thread::get_id()});
      changed_.notify_all();
      // Waiting gives up the mutex, so while held several threads can record their sockets and
      // block here together.
      changed_.wait(lock, [this] { return !held_; });
    };
  }
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    // Several serving threads may be blocked at once; waking just one would leave the others
    // waiting.
    changed_.notify_all();
  }
  std::size_t served_count() {
    const std::lock_guard lock(mutex_);
    return served_.size();
  }
  std::vector<std::pair<int, std::thread::id>> served() {
    const std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::pair<int, std::thread::id>> served_;
};

ConnectionWorkers::Limits limits(std::size_t max_parked, std::chrono::milliseconds idle) {
  return {.max_parked = max_parked, .idle_timeout = idle, .stack_bytes = 256 * 1024};
}

TEST(ConnectionWorkers, ConnectionsInTurnAreServedByOneParkedThread) {
  Recorder recorder;
  // An idle time of one hour takes idling out of the test: the thread cannot end by itself between
  // two connections.
  ConnectionWorkers workers(recorder.serve(), limits(4, 1h));
  for (int socket = 1; socket <= 3; ++socket) {
    ASSERT_TRUE(workers.hand(socket));
    // The next socket is handed over only once the thread has parked; handed over earlier, it
    // could find the thread still busy and need a second one.
    ASSERT_TRUE(eventually([&] { return workers.parked_count() == 1; })) << socket;
  }
  const auto served = recorder.served();
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].first, 1);
  EXPECT_EQ(served[2].first, 3);
  EXPECT_EQ(served[1].second, served[0].second);
  EXPECT_EQ(served[2].second, served[0].second);
  EXPECT_EQ(workers.live_count(), 1u);
}

TEST(ConnectionWorkers, OverlappingConnectionsGetThreadsOfTheirOwnAndFewParkAfter) {
  Recorder recorder;
  ConnectionWorkers workers(recorder.serve(), limits(2, 1h));
  recorder.hold();
  for (int socket = 1; socket <= 5; ++socket) ASSERT_TRUE(workers.hand(socket));
  // All five are recorded while held, so none has finished and no thread id can have been reused
  // by a later thread.
  ASSERT_TRUE(eventually([&] { return recorder.served_count() == 5; }));
  std::set<std::thread::id> threads;
  for (const auto& [socket, thread] : recorder.served()) threads.insert(thread);
  EXPECT_EQ(threads.size(), 5u);
  EXPECT_EQ(workers.live_count(), 5u);

  recorder.release();
  // Five threads finish but two may park, so the other three end.
  EXPECT_TRUE(eventually([&] { return workers.live_count() == 2; }));
  EXPECT_EQ(workers.parked_count(), 2u);

  // The parked ones are used before any new thread.
  recorder.hold();
  ASSERT_TRUE(workers.hand(6));
  ASSERT_TRUE(workers.hand(7));
  // Five earlier connections plus these two make seven.
  ASSERT_TRUE(eventually([&] { return recorder.served_count() == 7; }));
  EXPECT_EQ(workers.live_count(), 2u);
  recorder.release();
  EXPECT_TRUE(eventually([&] { return workers.parked_count() == 2; }));
}

TEST(ConnectionWorkers, ParkedThreadsEndAfterIdlingLong) {
  Recorder recorder;
  ConnectionWorkers workers(recorder.serve(), limits(8, 50ms));
  recorder.hold();
  for (int socket = 1; socket <= 3; ++socket) ASSERT_TRUE(workers.hand(socket));
  ASSERT_TRUE(eventually([&] { return recorder.served_count() == 3; }));
  recorder.release();
  EXPECT_TRUE(eventually([&] { return workers.live_count() == 0; }));
  EXPECT_EQ(workers.parked_count(), 0u);
  // A later connection starts a thread again.
  ASSERT_TRUE(workers.hand(4));
  EXPECT_TRUE(eventually([&] { return workers.parked_count() == 1; }));
  EXPECT_EQ(recorder.served_count(), 4u);
}

TEST(ConnectionWorkers, StopEndsParkedThreadsAtOnceAndServingOnesAfterTheirConnection) {
  Recorder recorder;
  ConnectionWorkers workers(recorder.serve(), limits(8, 1h));
  ASSERT_TRUE(workers.hand(1));
  ASSERT_TRUE(eventually([&] { return workers.parked_count() == 1; }));
  recorder.hold();
  ASSERT_TRUE(workers.hand(2));
  ASSERT_TRUE(workers.hand(3));
  ASSERT_TRUE(eventually([&] { return recorder.served_count() == 3; }));

  workers.stop();
  // Sockets 2 and 3 are still held in the recorder here, so stop has returned without waiting for
  // them to finish.
  EXPECT_FALSE(workers.hand(4));  // still the caller's to close
  EXPECT_EQ(workers.live_count(), 2u);
  recorder.release();
  EXPECT_TRUE(eventually([&] { return workers.live_count() == 0; }));
  // The refused socket 4 never reached the serve function, so the count stays at three.
  EXPECT_EQ(recorder.served_count(), 3u);
}

}  // namespace
}  // namespace kelvaris
