/*
 * Runs the browser sign-in to ChatGPT: a start call opens loopback listeners and returns the
 * authorization URL, and a detached thread then waits for the browser's callback and trades its
 * code for a stored credential. The shared sign-in state moves from "waiting" through "exchanging"
 * to "connected" or "error", and sign_in_mutex guards it together with the owning profile. An
 * attempt number ties each thread and exchange to its own start, so a late one cannot overwrite a
 * newer attempt. The network exchange runs without the mutex, which is why the state is checked
 * again before anything is stored. A separate function opens sign-in pages, restricted to
 * configured hosts.
 */
#include "subscriptions/sign_in.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "host/core/helpers.h"
#include "host/core/http_client.h"
#include "host/core/settings.h"
#include "platform/net.h"
#include "platform/shell_open.h"
#include "subscriptions/credential_store.h"
#include "subscriptions/subscriptions.h"

namespace kelvaris {

// Guards the OpenAI state and its profile below. Where both locks are needed it is taken before
// subscription_store_mutex; the opposite order elsewhere could deadlock.
std::mutex sign_in_mutex;
OpenAiSignInState openai_sign_in_state;
ProfileRef openai_sign_in_profile{"guest", 1};
namespace {
int read_callback_port() {
  try {
    // std::stoi throws on text without a leading number or on overflow, and the handler leads to
    // the default. Values outside 1 to 65535 end there too: "70000" gives 1455.
    const int port = std::stoi(get_setting("oauth_callback_port"));
    if (port > 0 && port < 65536) return port;
  } catch (const std::exception&) {
  }
  return 1455;
}
}  // namespace
// Read once during start-up, so a later change of the setting does not move the port by itself.
int oauth_callback_port = read_callback_port();
nlohmann::json claude_code_sign_in_state = {{"status", "off"}};
ProfileRef claude_code_sign_in_profile{"guest", 1};
int claude_code_sign_in_stdin = -1;
bool claude_code_sign_in_busy = false;

namespace {

constexpr int64_t sign_in_lifetime_ms = 600000;
constexpr int listen_backlog = 4;
// Also bounds how long the idle callback thread takes to notice that its attempt was cancelled,
// replaced or expired.
constexpr int poll_interval_ms = 200;
constexpr int receive_timeout_ms = 3000;
constexpr std::size_t receive_chunk_bytes = 4096;
// Tested after a chunk has been appended, so the buffer stays bounded at 16,383 + 4,096 = 20,479
// bytes.
constexpr std::size_t max_request_bytes = 16383;
constexpr int token_exchange_timeout_ms = 120000;
constexpr std::string_view oauth_scope =
    "openid profile email offline_access api.connectors.read api.connectors.invoke";

constexpr std::string_view text_already_open = "Вход уже открыт. Завершите или отмените его.";
constexpr std::string_view text_expired = "Вход истёк или уже завершён.";
constexpr std::string_view text_wrong_state =
    "Некорректный state. Откройте вход из Kelvaris заново.";
constexpr std::string_view text_denied = "Вход отклонён в браузере.";
constexpr std::string_view text_no_code = "Не получен код авторизации.";
constexpr std::string_view text_bad_reply = "OpenAI вернул некорректный ответ авторизации.";
constexpr std::string_view text_cancelled = "Вход отменён.";
constexpr std::string_view text_timed_out = "Время ожидания входа истекло.";
constexpr std::string_view text_no_random = "Системный источник случайных чисел недоступен.";
constexpr std::string_view page_success = "Вход выполнен, вкладку можно закрыть";
constexpr std::string_view page_unknown = "Неизвестный callback";

// Atomic because the test setter writes it without holding sign_in_mutex.
std::atomic<bool> callback_thread_fails{false};

// The text reaches people: as the caller's exception, in the state's error field, or on the
// callback page.
[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

std::string port_busy_text(int port) {
  return "Порт " + std::to_string(port) +
         " занят. Завершите другой вход в ChatGPT и повторите попытку.";
}

std::string ipv6_port_busy_text(int port) {
  return "Порт " + std::to_string(port) + " занят другим входом на IPv6 localhost.";
}

// --- Listeners ------------------------------------------------------------------
// SO_REUSEADDR only lets the bind through while an earlier callback
// connection lingers in TIME_WAIT; Linux still refuses it while any socket
// listens on the address, so the port stays ours alone (SO_REUSEPORT, which
// would let a second listener share it, is never set).
int make_listener_socket(int family) {
  // SOCK_CLOEXEC keeps programs started meanwhile from inheriting the port and holding it open.
  // SOCK_NONBLOCK keeps an accept from hanging when the connection that poll reported has already
  // gone.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) return net::invalid_socket;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    ::close(fd);
    return net::invalid_socket;
  }
  return fd;
}

int open_ipv4_listener(int port) {
  // The wrapper closes the socket on each early return; release() at the end passes ownership to
  // the caller.
  net::UniqueSocket fd(make_listener_socket(AF_INET));
  if (!fd.valid()) return net::invalid_socket;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to loopback alone, so other machines cannot reach the callback port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), listen_backlog) != 0)
    return net::invalid_socket;
  return fd.release();
}

// The [::1] listener, or -1 when IPv6 cannot be used here. `in_use` is set
// when another socket holds the port there: the callback could then reach it
// instead of us.
int open_ipv6_listener(int port, bool& in_use) {
  in_use = false;
  net::UniqueSocket fd(make_listener_socket(AF_INET6));
  if (!fd.valid()) return net::invalid_socket;
  const int on = 1;
  // Restricts this socket to IPv6; IPv4 stays with its own listener on the same port number.
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return net::invalid_socket;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  // errno is read right after the failed bind, before the wrapper's close could change it. Only
  // EADDRINUSE sets `in_use`, which makes the caller refuse the start; other failures let it go on
  // with IPv4.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EAFNOSUPPORT, EADDRNOTAVAIL (no ::1 on this machine) and the rest: IPv4 alone.
    in_use = errno == EADDRINUSE;
    return net::invalid_socket;
  }
  if (::listen(fd.get(), listen_backlog) != 0) return net::invalid_socket;
  return fd.release();
}

// --- The callback page ------------------------------------------------------------
void send_all(int socket, std::string_view bytes) {
  // One send may take just part of the bytes, so the loop continues from where it stopped. A
  // failed send is dropped silently: the page only informs, and the sign-in's outcome is already
  // in the state.
  for (std::size_t sent = 0; sent < bytes.size();) {
    const long n = net::send_some(socket, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The same head as every reply of the local server, so the browser treats
// the page like the program's own.
void send_callback_page(int socket, std::string_view status, std::string_view message) {
  // The message can be an exception's text, so it is escaped before it goes into the markup.
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Kelvaris</title><body "
      "style='background:#111;color:#eee;font:18px system-ui;padding:64px'><h1>Kelvaris</h1><p>" +
      escape_html(message) + "</p></body>";
  // Content-Length counts the bytes of the finished UTF-8 body, not its letters; a Cyrillic letter
  // takes two. The body must therefore be complete before the head is written.
  std::string reply = "HTTP/1.1 " + std::string(status) +
                      "\r\n"
                      "Content-Type: text/html; charset=utf-8\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) +
                      "\r\n"
                      "Cache-Control: no-store\r\n"
                      "X-Frame-Options: SAMEORIGIN\r\n"
                      "X-Content-Type-Options: nosniff\r\n"
                      "Referrer-Policy: no-referrer\r\n"
                      "Content-Security-Policy: script-src 'self' 'unsafe-inline'; object-src "
                      "'none'; base-uri 'none'; frame-ancestors 'self'\r\n"
                      "Cross-Origin-Resource-Policy: same-origin\r\n"
                      "Connection: close\r\n"
                      "\r\n";
  reply += body;
  send_all(socket, reply);
}

// The request head, or as much of it as came: up to 16,383 bytes and no
// more than 3 s of silence. A body is never read.
std::string read_request_head(int socket) {
  // Splits milliseconds into seconds and microseconds: 3000 gives 3 and 0, 3500 would give 3 and
  // 500000. Without a limit, a silent client would block the only callback thread.
  timeval timeout{};
  timeout.tv_sec = receive_timeout_ms / 1000;
  timeout.tv_usec = (receive_timeout_ms % 1000) * 1000;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char chunk[receive_chunk_bytes];
  for (;;) {
    const long n = net::receive_some(socket, chunk, sizeof chunk);
    // Covers a closed connection, an error and the timeout alike; whatever arrived by then is
    // returned for the caller to judge.
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // The whole buffer is searched, not just the new chunk, because the blank line may be split
    // between two reads.
    if (data.size() > 3 && data.find("\r\n\r\n") != std::string::npos) break;
    if (data.size() > max_request_bytes) break;
  }
  return data;
}

// The first two words of the request line.
std::pair<std::string, std::string> split_request_line(std::string_view data) {
  // Without a line end, substr takes all the data. "GET /auth/callback?code=a HTTP/1.1" gives
  // "GET" and "/auth/callback?code=a"; missing words come back empty, which the caller answers
  // with 404.
  const std::size_t end = data.find("\r\n");
  std::string_view line = data.substr(0, end);
  std::string words[2];
  for (std::string& word : words) {
    std::size_t start = 0;
    while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
    std::size_t stop = start;
    while (stop < line.size() && !std::isspace(static_cast<unsigned char>(line[stop]))) ++stop;
    word = std::string(line.substr(start, stop - start));
    line.remove_prefix(stop);
  }
  return {std::move(words[0]), std::move(words[1])};
}

void serve_callback_connection(int socket, uint64_t attempt) {
  const std::string data = read_request_head(socket);
  const auto [method, target] = split_request_line(data);
  constexpr std::string_view callback_prefix = "/auth/callback?";
  // Other requests, such as a browser asking for an icon, get a 404 and leave the attempt waiting.
  if (method != "GET" || target.compare(0, callback_prefix.size(), callback_prefix) != 0) {
    send_callback_page(socket, "404 Not Found", page_unknown);
    return;
  }
  const std::string_view query = std::string_view(target).substr(target.find('?') + 1);
  try {
    // Runs the whole token exchange on this thread, so the browser sees the success page only once
    // the credential is saved. Other connections wait in the listen backlog meanwhile.
    complete_openai_sign_in(query, attempt);
    send_callback_page(socket, "200 OK", page_success);
  } catch (const std::exception& error) {
    // The exception ends here so that the thread survives. Whether it goes on listening depends on
    // the state: a wrong "state" value leaves the attempt waiting, a refusal ends it.
    send_callback_page(socket, "400 Bad Request", error.what());
  }
}

// True while the callback thread of `attempt` should keep serving. The caller
// holds sign_in_mutex.
bool is_attempt_waiting(uint64_t attempt) {
  const OpenAiSignInState& state = openai_sign_in_state;
  // The attempt number tells this thread's sign-in from a newer one that may also be "waiting",
  // and the profile check stops it once its owner is no longer current.
  return is_profile_ref_current(openai_sign_in_profile) && state.attempt == attempt &&
         state.status == "waiting" && get_time_ms() <= state.deadline_ms;
}

constexpr std::string_view sign_in_host_settings[] = {
    "sign_in_host_openai",      "sign_in_host_google",
    "sign_in_host_antigravity", "sign_in_host_xai_accounts",
    "sign_in_host_grok",        "sign_in_host_xai",
    "sign_in_host_x",
};

}  // namespace

void set_callback_thread_failure_for_tests(bool fail) { callback_thread_fails = fail; }

nlohmann::json start_openai_sign_in() {
  const std::lock_guard lock(sign_in_mutex);
  OpenAiSignInState& state = openai_sign_in_state;
  const int port = oauth_callback_port;
  // An attempt past its deadline does not block a new one, even if its status was never updated.
  if ((state.status == "waiting" || state.status == "exchanging") &&
      get_time_ms() < state.deadline_ms)
    fail(text_already_open);

  // A known state would let any page finish the sign-in: no weaker source.
  const std::string new_state = make_random_hex(32);
  const std::string verifier = make_random_hex(32);
  // Checked before a socket is opened or the state touched, so a failure here leaves nothing to
  // undo.
  if (new_state.empty() || verifier.empty()) fail(text_no_random);

  net::UniqueSocket ipv4(open_ipv4_listener(port));
  if (!ipv4.valid()) throw std::runtime_error(port_busy_text(port));
  bool ipv6_in_use = false;
  net::UniqueSocket ipv6(open_ipv6_listener(port, ipv6_in_use));
  if (ipv6_in_use) throw std::runtime_error(ipv6_port_busy_text(port));

  const ProfileRef owner = get_thread_profile();
  openai_sign_in_profile = owner;
  // From here an older thread or exchange sees a foreign number and leaves the state alone.
  const uint64_t attempt = ++state.attempt;
  state.state = new_state;
  state.code_verifier = verifier;
  state.deadline_ms = get_time_ms() + sign_in_lifetime_ms;
  state.status = "waiting";
  state.error.clear();

  // Only the SHA-256 of the verifier travels in the URL. The verifier itself is sent later with
  // the code, which proves to the server that both requests come from the same program.
  const std::string challenge = encode_base64url(compute_sha256(verifier));
  const std::string url =
      get_setting("openai_auth_url") + "/oauth/authorize?response_type=code&client_id=" +
      encode_url_component(get_setting("openai_oauth_client_id")) +
      "&redirect_uri=" + encode_url_component(get_openai_redirect_uri()) +
      "&scope=" + encode_url_component(oauth_scope) +
      "&code_challenge=" + encode_url_component(challenge) +
      "&code_challenge_method=S256&state=" + encode_url_component(new_state) +
      "&id_token_add_organizations=true&codex_cli_simplified_flow=true&originator=kelvaris";

  try {
    // Imitates the error std::thread raises when the system has no resources for another thread,
    // so tests go through the real handler below.
    if (callback_thread_fails) throw std::system_error(EAGAIN, std::generic_category());
    std::thread(run_openai_callback_server, ipv4.get(), ipv6.get(), attempt, owner).detach();
  } catch (const std::system_error& error) {
    // Nobody would serve the port we hold: give it back and end the attempt
    // now rather than leave it "waiting" for ten minutes.
    state.status = "error";
    state.error = error.what();
    state.code_verifier.clear();
    throw;
  }
  // Ownership passes only once the thread exists; had its creation thrown, the wrappers would have
  // closed both sockets. The thread cannot finish and close them earlier, since its loop first
  // needs sign_in_mutex, held here until the return.
  ipv4.release();
  ipv6.release();
  return {{"ok", true},
          {"url", url},
          {"provider", "openai"},
          {"callbackPort", port},
          {"status", "waiting"}};
}

std::string get_openai_redirect_uri() {
  // Used for both the authorization URL and the token request, because OAuth requires the two
  // values to be identical.
  return "http://localhost:" + std::to_string(oauth_callback_port) + "/auth/callback";
}

void run_openai_callback_server(int ipv4_listener, int ipv6_listener, uint64_t attempt,
                                ProfileRef owner) {
  // Declared first, closed last: the port stays held until the thread is done.
  const net::UniqueSocket ipv4(ipv4_listener);
  const net::UniqueSocket ipv6(ipv6_listener);
  // The store functions work on the calling thread's profile, so this thread must take on the
  // profile that started the sign-in before it can save a credential.
  const ProfileScope scope(owner);
  for (;;) {
    {
      // Held just for the check. Serving a connection locks the same non-recursive mutex, so
      // keeping it any longer would deadlock.
      const std::lock_guard lock(sign_in_mutex);
      if (!is_attempt_waiting(attempt)) {
        OpenAiSignInState& state = openai_sign_in_state;
        // An outcome that is already recorded, or a newer attempt, is left untouched.
        if (state.attempt == attempt && state.status == "waiting") {
          state.status = "error";
          state.error = text_timed_out;
        }
        break;
      }
    }
    pollfd listeners[2] = {{ipv4.get(), POLLIN, 0}, {ipv6.get(), POLLIN, 0}};
    const nfds_t count = ipv6.valid() ? 2 : 1;
    // Zero is the 200 ms timeout and a negative value an error such as an interrupting signal;
    // both go back to the state check.
    if (::poll(listeners, count, poll_interval_ms) <= 0) continue;
    int ready = net::invalid_socket;
    // If both listeners are ready, IPv4 goes first; the other connection stays queued and the next
    // poll reports it again.
    if (listeners[0].revents & POLLIN)
      ready = ipv4.get();
    else if (count == 2 && (listeners[1].revents & POLLIN))
      ready = ipv6.get();
    if (ready == net::invalid_socket) continue;
    // Closed at the end of each pass, so a connection carries a single request.
    const net::UniqueSocket connection(net::accept_connection(ready));
    if (!connection.valid()) continue;
    serve_callback_connection(connection.get(), attempt);
  }
}

nlohmann::json complete_openai_sign_in(std::string_view query, uint64_t attempt) {
  std::string code;
  std::string verifier;
  {
    const std::lock_guard lock(sign_in_mutex);
    OpenAiSignInState& state = openai_sign_in_state;
    if (!is_attempt_waiting(attempt)) fail(text_expired);
    // Compared before anything else in the query is acted on, so a request without the right value
    // cannot end the attempt, not even with an "error" parameter.
    if (get_query_param(query, "state") != state.state) fail(text_wrong_state);
    if (!get_query_param(query, "error").empty()) {
      state.status = "error";
      state.error = text_denied;
      fail(text_denied);
    }
    code = get_query_param(query, "code");
    // The status is still "waiting" here, so a callback without a code can be followed by a
    // complete one.
    if (code.empty()) fail(text_no_code);
    verifier = state.code_verifier;
    // Claims the attempt before the lock is released: a repeated callback now gets the "expired"
    // text instead of sending the same code twice. The code and verifier were copied, so the
    // request needs no lock.
    state.status = "exchanging";
  }

  try {
    const std::string body = "grant_type=authorization_code&client_id=" +
                             encode_url_component(get_setting("openai_oauth_client_id")) +
                             "&code=" + encode_url_component(code) +
                             "&redirect_uri=" + encode_url_component(get_openai_redirect_uri()) +
                             "&code_verifier=" + encode_url_component(verifier);
    std::string reply_body;
    const int status =
        send_http_request_unpacked(get_setting("openai_auth_url") + "/oauth/token", "POST",
                                   "Content-Type: application/x-www-form-urlencoded\r\n", body,
                                   reply_body, token_exchange_timeout_ms);
    if (status < 200 || status > 299) fail(describe_provider_http_error(status));
    // Bad JSON gives a discarded value instead of an exception, so the check below reports it with
    // the user-facing text.
    const nlohmann::json reply = nlohmann::json::parse(reply_body, nullptr, false);
    if (!reply.is_object()) fail(text_bad_reply);
    const SubscriptionCredential credential =
        build_openai_credential(reply, nlohmann::json::object());

    const std::lock_guard sign_in_lock(sign_in_mutex);
    OpenAiSignInState& state = openai_sign_in_state;
    // The request may have taken up to two minutes without the lock. If the sign-in was cancelled,
    // replaced or lost its profile meanwhile, the new credential is discarded.
    if (!is_profile_ref_current(openai_sign_in_profile) || state.attempt != attempt ||
        state.status != "exchanging")
      fail(text_cancelled);
    // Held from load to save, so a change made by another thread between the two is not lost.
    const std::lock_guard store_lock(subscription_store_mutex);
    SubscriptionStore store = load_subscription_store();
    store["openai"] = credential;
    // Lifts an earlier block on using the local CLI login for this provider, which
    // is_local_import_enabled reads.
    store["disabledLocal"]["openai"] = false;
    save_subscription_store(store);
    // Set only after the save has returned; if saving throws, the handler records an error instead
    // of a false "connected".
    state.status = "connected";
    state.code_verifier.clear();
  } catch (const std::exception& error) {
    // Unwinding has already released the locks taken inside the try block, so locking the same
    // mutex again does not deadlock.
    const std::lock_guard lock(sign_in_mutex);
    OpenAiSignInState& state = openai_sign_in_state;
    // A late failure of an old exchange must not mark a newer attempt as failed. The exception
    // still goes on to the caller, which shows it on the page.
    if (state.attempt == attempt) {
      state.status = "error";
      state.error = error.what();
      state.code_verifier.clear();
    }
    throw;
  }
  return {{"ok", true}, {"connected", true}, {"syncError", ""}};
}

// Returns false for a URL that fails the HTTPS check, for a host not in the list, and when the
// launcher reports failure.
bool open_sign_in_url(std::string_view url) {
  const std::optional<CheckedHttpsUrl> checked = check_https_url(url);
  if (!checked) return false;
  bool allowed = false;
  // The whole host has to equal a configured one, ignoring ASCII case; a subdomain of a listed
  // host does not match.
  for (const std::string_view setting : sign_in_host_settings)
    allowed = allowed || equals_ignoring_ascii_case(checked->host, get_setting(setting));
  // The launcher gets the URL exactly as checked, written out afresh.
  return allowed && platform::shell_open(checked->url, platform::ShellOpenWait::for_result);
}

}  // namespace kelvaris
