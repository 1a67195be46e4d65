// The native drop importer on one archive: prints how long the summary of
// `bench_drop_archive <zip>` takes (median of 5 runs) and its size. The page
// side and the bsdtar baseline are in bench/archive_drop.mjs, which runs this.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "services/dropped_files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_drop_archive <archive.zip>\n");
    return 2;
  }
  std::vector<double> runs;
  std::size_t size = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = kelvaris::import_dropped_file(argv[1]);
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    size = result ? result->content.size() : 0;
  }
  std::sort(runs.begin(), runs.end());
  std::printf("{\"nativeMs\":%.1f,\"summaryBytes\":%zu}\n", runs[runs.size() / 2], size);
  return 0;
}
