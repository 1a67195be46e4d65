// One fake for every official command-line tool the program starts. Tests
// link it under the tool's name ("claude", "agy", "grok", "codex",
// "x-terminal-emulator") into a folder of their own (see fake_cli.h); what it
// does is read from the scenario file named by KELVARIS_FAKE_CLI_SCENARIO:
//
//   {"record": "/abs/record.jsonl",            // optional: what each run saw
//    "rules": [{"program": "claude",           // optional: the name it was run as
//               "args": ["auth", "login"],     // optional: the exact arguments
//               "args_prefix": ["-p"],         // optional: the first arguments
//               "actions": [ ... ]}],
//    "default": [ ... ]}                       // when no rule matches
//
// The first matching rule's actions run in order; without one (and without
// "default") the fake says so on standard error and exits with 97. Actions
// (one key each; texts expand "${NAME}" from the environment and "${line}" to
// the last line read):
//   {"print": text}          standard output, unbuffered
//   {"send": value, "times": n}
//                            value's compact JSON text and a line feed (n times
//                            in one write; default once)
//   {"expect": name}         read lines (each recorded) until a JSON object
//                            whose "method" or "type" is name; exits with 96
//                            when the input ends first
//   {"expect": {"id": v}}    the same until a line with that "id" and no
//                            "method" (a reply to the fake's own request)
//   {"ignore_term": true}    SIGTERM no longer ends it
//   {"stderr": text}         standard error
//   {"echo_stdin": true}     read standard input to its end, write it out
//   {"read_stdin": true}     read standard input to its end
//   {"read_line": true}      read one line of standard input (into ${line})
//   {"sleep_ms": n}          pause
//   {"hang": true}           never end by itself
//   {"spew": n}              write n bytes of text lines
//   {"spew_raw": n}          write n bytes with no line feed
//   {"grandchild": {"sleep_ms": n (0: for ever), "leave_group": bool, "print": text}}
//                            a process of its own that keeps the output open
//   {"write_file": {"path": p, "content": text}}
//   {"record_files_after": [option, ...]}
//                            records the file each option's next argument names
//   {"exit": code}           end now with that code
//   {"signal": n}            end by that signal
// Having run out of actions it exits with 0.
//
// The record gets one JSON line at the start: {"program", "args", "env",
// "cwd", "pid"}; and one per event: {"stdin": text} for every read,
// {"grandchild": pid} for every grandchild, {"wrote": path} for every file,
// {"file": path, "content": text} (or "missing": true) for every file recorded.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string record_path;
std::string last_line;
std::vector<std::string> arguments;

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) std::_Exit(120);  // the reader went away
    done += static_cast<std::size_t>(wrote);
  }
}

void record(const json& entry) {
  if (record_path.empty()) return;
  const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  write_all(fd, entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
  ::close(fd);
}

std::string expand(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t close = text.find('}', i);
    if (text.compare(i, 2, "${") == 0 && close != std::string::npos) {
      const std::string name = text.substr(i + 2, close - i - 2);
      if (name == "line") {
        out += last_line;
      } else if (const char* value = std::getenv(name.c_str())) {
        out += value;
      }
      i = close;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string read_to_end() {
  std::string data;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

std::string read_line() {
  std::string line;
  char c;
  for (;;) {
    const ssize_t got = ::read(0, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

void spew(std::size_t count) {
  std::string line(99, 'x');
  line += '\n';
  std::string block;
  while (block.size() < 65536) block += line;
  while (count > 0) {
    const std::size_t piece = std::min(count, block.size());
    write_all(1, block.substr(0, piece));
    count -= piece;
  }
}

// Reads lines until one matches; the input's end exits with 96.
void expect(const json& wanted) {
  for (;;) {
    char c;
    std::string line;
    bool ended = true;
    for (;;) {
      const ssize_t got = ::read(0, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (c == '\n') {
        ended = false;
        break;
      }
      line += c;
    }
    if (ended && line.empty()) std::_Exit(96);
    record({{"stdin", line}});
    last_line = line;
    const json message = json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    if (wanted.is_string()) {
      if (message.value("method", json()) == wanted || message.value("type", json()) == wanted)
        return;
    } else if (message.contains("id") && !message.contains("method") &&
               message["id"] == wanted["id"]) {
      return;
    }
    if (ended) std::_Exit(96);
  }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void start_grandchild(const json& spec) {
  const pid_t pid = ::fork();
  if (pid < 0) std::_Exit(121);
  if (pid > 0) {
    record({{"grandchild", pid}});
    return;
  }
  if (spec.value("leave_group", false)) ::setsid();
  if (spec.contains("print")) write_all(1, expand(spec["print"].get<std::string>()));
  const long ms = spec.value("sleep_ms", 0L);
  if (ms <= 0) hang();
  sleep_ms(ms);
  std::_Exit(0);
}

void run_action(const json& action) {
  if (action.contains("send")) {
    const std::string line = action["send"].dump() + "\n";
    std::string block;
    for (long i = action.value("times", 1L); i > 0; --i) block += line;
    write_all(1, block);
  } else if (action.contains("expect")) {
    expect(action["expect"]);
  } else if (action.contains("ignore_term")) {
    ::signal(SIGTERM, SIG_IGN);
  } else if (action.contains("print")) {
    write_all(1, expand(action["print"].get<std::string>()));
  } else if (action.contains("stderr")) {
    write_all(2, expand(action["stderr"].get<std::string>()));
  } else if (action.contains("echo_stdin")) {
    const std::string data = read_to_end();
    record({{"stdin", data}});
    write_all(1, data);
  } else if (action.contains("read_stdin")) {
    record({{"stdin", read_to_end()}});
  } else if (action.contains("read_line")) {
    last_line = read_line();
    record({{"stdin", last_line}});
  } else if (action.contains("sleep_ms")) {
    sleep_ms(action["sleep_ms"].get<long>());
  } else if (action.contains("hang")) {
    hang();
  } else if (action.contains("spew")) {
    spew(action["spew"].get<std::size_t>());
  } else if (action.contains("spew_raw")) {
    write_all(1, std::string(action["spew_raw"].get<std::size_t>(), 'x'));
  } else if (action.contains("grandchild")) {
    start_grandchild(action["grandchild"]);
  } else if (action.contains("write_file")) {
    const std::string path = expand(action["write_file"]["path"].get<std::string>());
    std::ofstream(path, std::ios::binary)
        << expand(action["write_file"].value("content", std::string()));
    record({{"wrote", path}});
  } else if (action.contains("record_files_after")) {
    for (const json& option : action["record_files_after"]) {
      for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != option.get<std::string>()) continue;
        std::ifstream file(arguments[i + 1], std::ios::binary);
        if (!file) {
          record({{"file", arguments[i + 1]}, {"missing", true}});
          continue;
        }
        std::ostringstream content;
        content << file.rdbuf();
        record({{"file", arguments[i + 1]}, {"content", content.str()}});
      }
    }
  } else if (action.contains("exit")) {
    std::_Exit(action["exit"].get<int>());
  } else if (action.contains("signal")) {
    const int number = action["signal"].get<int>();
    ::signal(number, SIG_DFL);
    ::raise(number);
    std::_Exit(122);
  }
}

bool rule_matches(const json& rule, const std::string& program,
                  const std::vector<std::string>& args) {
  if (rule.contains("program") && rule["program"] != program) return false;
  if (rule.contains("args") && rule["args"] != json(args)) return false;
  if (rule.contains("args_prefix")) {
    const auto prefix = rule["args_prefix"].get<std::vector<std::string>>();
    if (prefix.size() > args.size() || !std::equal(prefix.begin(), prefix.end(), args.begin()))
      return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argv[0];
  program = program.substr(program.rfind('/') + 1);
  const std::vector<std::string> args(argv + 1, argv + argc);
  arguments = args;

  json scenario = json::object();
  std::ifstream own_script("fake-cli.json");
  const char* path = own_script ? "fake-cli.json" : std::getenv("KELVARIS_FAKE_CLI_SCENARIO");
  if (path != nullptr) {
    std::ifstream file(path);
    scenario = json::parse(file, nullptr, false);
    if (scenario.is_discarded()) {
      write_all(2, "fake_cli: unreadable scenario\n");
      return 98;
    }
  }
  record_path = scenario.value("record", std::string());

  json env = json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
  }
  char cwd[4096] = {};
  record({{"program", program},
          {"args", args},
          {"env", env},
          {"cwd", ::getcwd(cwd, sizeof cwd) ? cwd : ""},
          {"pid", ::getpid()}});

  const json* actions = nullptr;
  if (scenario.contains("rules")) {
    for (const json& rule : scenario["rules"]) {
      if (rule_matches(rule, program, args)) {
        actions = &rule.at("actions");
        break;
      }
    }
  }
  if (actions == nullptr && scenario.contains("default")) actions = &scenario["default"];
  if (actions == nullptr) {
    write_all(2, "fake_cli: no rule for " + program + "\n");
    return 97;
  }
  for (const json& action : *actions) run_action(action);
  return 0;
}
