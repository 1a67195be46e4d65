// What a vault search costs over the plain tools that do the same walk: a
// generated vault of 10,000 notes (about 17 MB in 740 folders), warm cache,
// "search" on kelvaris-headless for a word that one note holds in its
// content, against `grep -ril --include='*.md' <word>`, and an empty query
// (path hits only) against `find <vault> -name '*.md'`, medians of the same
// run. Targets: at most 1.5x grep and 2x find.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/fakes/headless_process.h"
#include "tests/support/temp_folder.h"

namespace {

using kelvaris::bench::Clock;
using kelvaris::bench::median;
using kelvaris::bench::since;
constexpr int kRuns = 9;
constexpr const char* kWord = "quixotryllium";

// 10,000 notes of about 1.7 KB of words in 740 folders (20 areas of 36
// topics), one of
// them holding the word in its middle.
void generate_vault(const std::string& root) {
  static const char* words[] = {"alpha", "river", "note", "Meeting", "plan", "Идея", "draft",
                                "garden", "review", "café", "project", "weekly", "summary",
                                "link", "[[Plan]]", "- [ ] task", "# Heading", "vault"};
  std::mt19937 random(7);
  int note = 0;
  for (int top = 0; top < 20; ++top) {
    for (int sub = 0; sub < 36; ++sub) {
      const std::string folder = root + "/Area " + std::to_string(top) + "/Topic " + std::to_string(sub);
      std::filesystem::create_directories(folder);
      const int count = top * 36 + sub < 640 ? 14 : 13;  // 10,000 notes in all
      for (int i = 0; i < count && note < 10000; ++i, ++note) {
        std::string text;
        while (text.size() < 1700) {
          text += words[random() % (sizeof words / sizeof *words)];
          text += random() % 9 == 0 ? "\n" : " ";
        }
        if (note == 7777) text.insert(text.size() / 2, std::string(" ") + kWord + " ");
        std::ofstream(folder + "/Note " + std::to_string(note) + ".md", std::ios::binary) << text;
      }
    }
  }
}

double time_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return since(start);
}

}  // namespace

int main() {
  kelvaris::testing::TempFolder folder;
  const std::string vault = folder / "vault";
  generate_vault(vault);
  kelvaris::testing::HeadlessProcess host(KELVARIS_HEADLESS_PATH);
  if (!host.ready()) {
    std::fprintf(stderr, "kelvaris-headless did not start\n");
    return 1;
  }
  auto post = [&](const std::string& action, const nlohmann::json& body) {
    const std::string text = body.dump();
    const std::string request = "POST /api/obsidian/" + action + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(host.port()) + "\r\nX-Kelvaris-Desktop: " + host.token() +
                                "\r\nX-Kelvaris-Profile: 1\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\n\r\n" + text;
    const auto reply = kelvaris::testing::parse_raw_reply(
        kelvaris::testing::exchange_raw(host.port(), request, false, 60000));
    return nlohmann::json::parse(reply.body, nullptr, false);
  };
  const nlohmann::json connected = post("connect", {{"path", vault}});
  const std::string id = connected["vault"]["id"];
  const std::string quoted = "'" + vault + "'";
  const std::string grep = "grep -ril --include='*.md' " + std::string(kWord) + " " + quoted + " >/dev/null";
  const std::string find = "find " + quoted + " -name '*.md' >/dev/null";
  // Warm the cache and check the answers.
  time_command(grep);
  time_command(find);
  const nlohmann::json word = post("search", {{"vaultId", id}, {"query", kWord}});
  const nlohmann::json all = post("search", {{"vaultId", id}, {"query", ""}});
  std::printf("word search: total %d, skipped %d; empty query: total %d, limited %s\n",
              word.value("total", -1), word.value("skipped", -1), all.value("total", -1),
              all.value("limited", false) ? "true" : "false");

  std::vector<double> grep_ms, find_ms, word_ms, empty_ms;
  for (int run = 0; run < kRuns; ++run) {
    grep_ms.push_back(time_command(grep));
    auto start = Clock::now();
    post("search", {{"vaultId", id}, {"query", kWord}});
    word_ms.push_back(since(start));
    find_ms.push_back(time_command(find));
    start = Clock::now();
    post("search", {{"vaultId", id}, {"query", ""}});
    empty_ms.push_back(since(start));
  }
  const double g = median(grep_ms), w = median(word_ms), f = median(find_ms), e = median(empty_ms);
  std::printf("grep -ril: %.1f ms; search for a word: %.1f ms = %.2fx (target <= 1.5x)\n", g, w, w / g);
  std::printf("find -name: %.1f ms; empty query: %.1f ms = %.2fx (target <= 2x)\n", f, e, e / f);
  return 0;
}
