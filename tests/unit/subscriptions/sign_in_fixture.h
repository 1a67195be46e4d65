#pragma once
// Shared by the ChatGPT sign-in tests: a free callback port per test, raw
// requests to the callback listener, and the sign-in state as the "cancel"
// route changes it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "host/core/profile.h"
#include "platform/net.h"
#include "subscriptions/sign_in.h"

namespace kelvaris::sign_in_test {

inline std::string port_busy_text(int port) {
  return "Порт " + std::to_string(port) +
         " занят. Завершите другой вход в ChatGPT и повторите попытку.";
}

inline std::string page_body(std::string_view message) {
  return "<!doctype html><meta charset=utf-8><title>Kelvaris</title><body "
         "style='background:#111;color:#eee;font:18px "
         "system-ui;padding:64px'><h1>Kelvaris</h1><p>" +
         std::string(message) + "</p></body>";
}

inline std::string reply_body(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A bound socket of `family` on `address`:`port`, listening when asked; -1
// when that fails. `reuse` sets SO_REUSEADDR as the sign-in does.
inline int bind_socket(int family, const char* address, int port, bool listening, bool reuse) {
  net::UniqueSocket fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return -1;
  const int on = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (bound != 0) return -1;
  if (listening && ::listen(fd.get(), 4) != 0) return -1;
  return fd.release();
}

// Another program's listener on the port (with SO_REUSEADDR, so that it
// gets in while a served callback lingers in TIME_WAIT).
inline int hold_port(int family, const char* address, int port) {
  return bind_socket(family, address, port, /*listening=*/true, /*reuse=*/true);
}

inline bool ipv6_loopback_available() {
  const net::UniqueSocket fd(bind_socket(AF_INET6, "::1", 0, false, false));
  return fd.valid();
}

// True when the sign-in could listen on the port now (on both loopbacks).
inline bool port_is_free(int port) {
  const net::UniqueSocket v4(bind_socket(AF_INET, "127.0.0.1", port, true, true));
  if (!v4.valid()) return false;
  if (!ipv6_loopback_available()) return true;
  const net::UniqueSocket v6(bind_socket(AF_INET6, "::1", port, true, true));
  return v6.valid();
}

// A port free on 127.0.0.1 and [::1] alike.
inline int pick_free_port() {
  for (int tries = 0; tries < 50; ++tries) {
    int port = 0;
    const net::UniqueSocket probe(net::listen_on_loopback(port));
    if (!probe.valid()) continue;
    if (!ipv6_loopback_available()) return port;
    const net::UniqueSocket v6(bind_socket(AF_INET6, "::1", port, true, false));
    if (v6.valid()) return port;
  }
  throw std::runtime_error("no free port pair");
}

inline std::string read_all(int socket) {
  timeval timeout{10, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char chunk[4096];
  for (;;) {
    const long n = net::receive_some(socket, chunk, sizeof chunk);
    if (n <= 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

// Sends `request` to the callback listener and reads the reply to its end.
inline std::string fetch(int family, int port, const std::string& request,
                         bool close_sending = false) {
  net::UniqueSocket fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd.valid()) return {};
  int connected = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (connected != 0) return {};
  for (std::size_t sent = 0; sent < request.size();) {
    const long n = net::send_some(fd.get(), request.data() + sent, request.size() - sent);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  if (close_sending) net::shutdown_sending(fd.get());
  return read_all(fd.get());
}

template <typename Predicate>
bool wait_until(Predicate done, int limit_ms = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class SignInFixture : public ::testing::Test {
 protected:
  int port = 0;

  // Each test listens on a port of its own, so that suites run side by side.
  virtual int choose_port() { return pick_free_port(); }

  void SetUp() override {
    set_active_profile_for_tests({"guest", 1}, 0);
    port = choose_port();
    oauth_callback_port = port;
    const std::lock_guard lock(sign_in_mutex);
    openai_sign_in_state = OpenAiSignInState{};
    openai_sign_in_profile = ProfileRef{"guest", 1};
  }

  // The callback thread must be gone before the process ends.
  void TearDown() override {
    set_callback_thread_failure_for_tests(false);
    set_active_profile_for_tests({"guest", 1}, 0);
    cancel();
    EXPECT_TRUE(wait_for_port_free());
  }

  static OpenAiSignInState snapshot() {
    const std::lock_guard lock(sign_in_mutex);
    return openai_sign_in_state;
  }

  // What the "cancel" route does for "openai".
  static void cancel() {
    const std::lock_guard lock(sign_in_mutex);
    if (!is_profile_ref_current(openai_sign_in_profile)) return;
    openai_sign_in_state.status = "cancelled";
    ++openai_sign_in_state.attempt;
    openai_sign_in_state.code_verifier.clear();
  }

  static void expect_start_error(const std::string& message) {
    try {
      start_openai_sign_in();
      ADD_FAILURE() << "the start went through; expected: " << message;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), message);
    }
  }

  static bool wait_for_status(const std::string& status) {
    return wait_until([&] { return snapshot().status == status; });
  }

  bool wait_for_port_free() const {
    return wait_until([this] { return port_is_free(port); });
  }

  // A start after an attempt ended: its thread lets go of the port within
  // about 200 ms; until then the start is refused as "port in use".
  nlohmann::json start_when_port_frees() const {
    std::string last_error;
    nlohmann::json reply;
    const bool started = wait_until([&] {
      try {
        reply = start_openai_sign_in();
        return true;
      } catch (const std::runtime_error& error) {
        last_error = error.what();
        if (last_error != port_busy_text(port)) return true;
        return false;
      }
    });
    EXPECT_TRUE(started) << "still refused: " << last_error;
    EXPECT_TRUE(last_error.empty() || last_error == port_busy_text(port)) << last_error;
    return reply;
  }
};

}  // namespace kelvaris::sign_in_test
