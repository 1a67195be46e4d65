// The dropped-file importer: addresses, extensions, and the archive summary
// on zip fixtures written here with libarchive.
#include "services/dropped_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "tests/support/temp_folder.h"

namespace kelvaris {
namespace {

using testing::TempFolder;

// Checks how a dropped file's address becomes a path, how its extension decides its treatment, and
// how an archive becomes a text summary. Lists of these entries describe a zip, write_zip turns
// them into a real archive in a temporary folder, and the summary or the walker reads it back. An
// entry's kind decides whether its data or its link target is written. Several limits are probed
// both at the bound and just past it.
struct Entry {
  enum Kind { file, symlink, hardlink, folder };
  Entry(std::string p, std::string d, Kind k = file, std::string t = {})
      : path(std::move(p)), data(std::move(d)), kind(k), target(std::move(t)) {}
  std::string path;
  std::string data;
  Kind kind;
  std::string target;  // link target
};

// It returns void because ASSERT_EQ leaves the function by a plain return. That return ends only
// this helper, so after a failed open the calling test still carries on.
void write_zip(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    switch (e.kind) {
      case Entry::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before the header is written and
        // match the bytes sent after it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case Entry::hardlink:
        // A hard link looks like a regular file of size 0; only the link target tells it apart,
        // which is what the summary must notice.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case Entry::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
    }
    archive_write_header(a, entry);
    // Links and folders consist of their header alone.
    if (e.kind == Entry::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
  // "aaa". A run of 15,001 letters would thus hold 15,000 letters twice.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FileUrlToPath, DecodesEscapesAsBytesAndKeepsSlashes) {
  // An empty path stands for a refused address: another scheme, a host name, or FILE in capitals.
  // A plus sign stays a plus and does not become a space.
  struct Case {
    const char* url;
    std::string path;
  };
  const Case cases[] = {
      {"file:///home/u/My%20Files/a.txt", "/home/u/My Files/a.txt"},
      {"file:///tmp/a%2", "/tmp/a%2"},          // not two hex digits: kept
      {"file:///tmp/a%zz%41", "/tmp/a%zzA"},
      {"file:///tmp/a%2Fb", "/tmp/a/b"},        // an escaped slash is a slash
      {"file:///tmp/a+b", "/tmp/a+b"},
      {"file:///tmp/%D1%84.txt", "/tmp/\xD1\x84.txt"},
      {"file:///tmp/%FF%FE", "/tmp/\xFF\xFE"},  // not UTF-8: the bytes stay
      {"file:///tmp/a%00b", ""},                 // a NUL would cut the path
      {"FILE:///tmp/a", ""},
      {"file://host/tmp/a", ""},
      {"https://example.com/a", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_to_path(c.url), c.path) << c.url;
}

// The extension is looked up whole, in any letter case, and in the last component only:
// dir.txt/Makefile has none, and .tx is not taken for the start of .txt.
TEST(HasTextFileExtension, LowerCasedExtensionOfTheLastComponent) {
  EXPECT_TRUE(has_text_file_extension("a/b/notes.MD"));
  EXPECT_TRUE(has_text_file_extension("x.jsonc"));
  EXPECT_TRUE(has_text_file_extension("res.rc"));
  EXPECT_FALSE(has_text_file_extension("photo.png"));
  EXPECT_FALSE(has_text_file_extension("Makefile"));
  EXPECT_FALSE(has_text_file_extension("dir.txt/Makefile"));
  EXPECT_FALSE(has_text_file_extension("a.tx"));
}

class ArchiveSummary : public ::testing::Test {
 protected:
  // The archive has the same path on every call, so a second call in one test overwrites the first
  // archive.
  std::string summarize(const std::vector<Entry>& entries) {
    const std::string path = folder / "drop.zip";
    write_zip(path, entries);
    return summarize_dropped_archive(path, "drop.zip");
  }
  TempFolder folder;
};

TEST_F(ArchiveSummary, KeepsFifteenThousandBytesPerFileAndStopsPastFiftyFiveThousand) {
  std::vector<Entry> entries;
  // Each file of 20,000 bytes is cut to 15,000. Three files make 45,000, still below 55,000; the
  // fourth brings 60,000 and ends the walk, so the fifth is left out.
  for (int i = 0; i < 5; ++i) entries.push_back({"src/f" + std::to_string(i) + ".txt", std::string(20000, 'a' + i)});
  const std::string summary = summarize(entries);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix check.
  EXPECT_EQ(summary.rfind("[Содержимое архива drop.zip (4 файлов)]:\n\n--- src/f0.txt ---\n", 0), 0u) << summary.substr(0, 80);
  EXPECT_EQ(count_of(summary, "--- src/f"), 4u);
  EXPECT_EQ(count_of(summary, std::string(15000, 'a')), 1u);
  EXPECT_EQ(summary.find(std::string(15001, 'a')), std::string::npos);
  EXPECT_EQ(summary.find("f4.txt"), std::string::npos);
}

TEST_F(ArchiveSummary, UsesOnlyRegularTextEntriesOfOneToTwoHundredFiftyThousandBytes) {
  // The binary entry gives its length of 5 explicitly, because building the string from the
  // literal alone would stop at the NUL and leave harmless text.
  const std::string summary = summarize({
      {"exact.txt", std::string(250000, 'x')},
      {"over.txt", std::string(250001, 'y')},
      {"empty.txt", ""},
      {"binary.txt", std::string("ab\0cd", 5)},
      {"image.png", "not text"},
      {"dir/", "", Entry::folder},
      // A link entry must never be read as the file it names.
      {"key.txt", "", Entry::symlink, "/root/.ssh/id_ed25519"},
      {"copy.txt", "", Entry::hardlink, "exact.txt"},
      // Names an extraction would have refused.
      {"../evil.txt", "escape"},
      {"/abs.txt", "absolute"},
      {"a/../../up.txt", "up"},
  });
  // Of all these entries just exact.txt, with its 250,000 bytes, may count.
  EXPECT_NE(summary.find("(1 файлов)"), std::string::npos) << summary.substr(0, 200);
  EXPECT_NE(summary.find("--- exact.txt ---"), std::string::npos);
  for (const char* skipped : {"over.txt", "empty.txt", "binary.txt", "image.png", "key.txt", "copy.txt", "evil", "abs.txt", "up.txt"})
    EXPECT_EQ(summary.find(skipped), std::string::npos) << skipped;
}

TEST_F(ArchiveSummary, SkipsDependencyAndBuildFoldersAnywhereInThePath) {
  const std::string summary = summarize({
      {"node_modules/a.js", "x"},
      {"app/node_modules/b.js", "x"},
      {"deps/c.js", "x"},
      {"site/dist/d.js", "x"},
      {".git/config.ini", "x"},
      {"py/.venv/e.py", "x"},
  });
  EXPECT_EQ(summary, "[Архив drop.zip: текстовые файлы не найдены]");
  // Folder names are compared whole: distance begins with dist but is kept. It also shows that .js
  // files are accepted, so the ones above were skipped for their folders.
  EXPECT_NE(summarize({{"distance/ok.js", "fine"}}).find("--- distance/ok.js ---"), std::string::npos);
}

TEST_F(ArchiveSummary, ManyEntriesAndNonArchivesEndQuickly) {
  std::vector<Entry> entries;
  for (int i = 0; i < 65535; ++i) entries.push_back({"b/" + std::to_string(i) + ".bin", "x"});
  // This is entry 65,536, one more than a 16-bit entry count can hold, and being last it is found
  // only if the walk passes all the others.
  entries.push_back({"last.md", "found"});
  const auto start = std::chrono::steady_clock::now();
  // The measured time includes writing the archive as well as reading it.
  EXPECT_NE(summarize(entries).find("--- last.md ---\nfound"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  const std::string not_zip = folder / "fake.zip";
  std::ofstream(not_zip) << "just text";
  EXPECT_EQ(summarize_dropped_archive(not_zip, "fake.zip"), "[Архив fake.zip: текстовые файлы не найдены]");
}

TEST(ArchiveWalk, StopsAtTheInflatedBytesBound) {
  TempFolder folder;
  const std::string path = folder / "bomb.zip";
  // Highly compressible: a few KiB on disk, megabytes inflated.
  write_zip(path, {{"a.bin", std::string(4 << 20, '\0')}, {"b.bin", std::string(4 << 20, '\0')}});
  platform::ArchiveLimits limits;
  // The first entry inflates to 4 MiB and fits; the second would bring the total to 8 MiB and
  // crosses the bound of 6.
  limits.max_inflated = 6 << 20;
  std::size_t seen = 0;
  const auto end = platform::walk_zip_archive(
      path, limits, [&](const platform::ArchiveEntry&, const platform::ArchiveEntryReader& read) {
        std::string data;
        // The 8 MiB allowed per read is more than either entry holds, so the total bound is what
        // makes the read fail. The walk must then report that bound, not merely that the callback
        // stopped it.
        if (!read(8 << 20, data)) return false;
        seen += data.size();
        return true;
      });
  EXPECT_EQ(end, platform::ArchiveWalkEnd::too_much_data);
  EXPECT_LE(seen, std::size_t{6} << 20);
}

class DroppedFileImport : public ::testing::Test {
 protected:
  TempFolder folder;
};

TEST_F(DroppedFileImport, ClassifiesByLowerCasedExtension) {
  const std::string notes = folder / "notes.MD";
  // 60,000 bytes end inside a two-byte character: the cut keeps it whole or out.
  std::ofstream(notes, std::ios::binary) << std::string(59999, 'n') + "\xD1\x84" + std::string(100, 'z');
  const auto text = import_dropped_file(notes);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->file_name, "notes.MD");
  // The two-byte character begins at offset 59,999 and ends past the limit of 60,000, so both its
  // bytes are dropped.
  EXPECT_EQ(text->content, std::string(59999, 'n'));
  EXPECT_TRUE(text->image.is_null());

  const std::string zip = folder / "Code.ZIP";
  write_zip(zip, {{"main.go", "package main"}});
  const auto archive = import_dropped_file(zip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->content, "[Содержимое архива Code.ZIP (1 файлов)]:\n\n--- main.go ---\npackage main\n\n");

  const std::string photo = folder / "photo.JPG";
  // The bytes are no picture, so it is the name alone that sends this file down the image path.
  std::ofstream(photo) << "not really a photo";
  const auto image = import_dropped_file(photo);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->content, "");
  EXPECT_FALSE(image->image.is_null()) << "an image always answers the store's reply";
}

TEST_F(DroppedFileImport, FoldersMissingFilesFifosAndDevicesGiveNothing) {
  const std::string fifo = folder / "pipe.txt";
  // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends, so
  // an importer that read them would hang here instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fifo_zip = folder / "pipe.zip";
  // The second FIFO has an archive's extension, so that the zip path is tried as well as the text
  // path.
  ASSERT_EQ(::mkfifo(fifo_zip.c_str(), 0600), 0);
  for (const std::string& path : {folder.path(), folder / "gone.txt", fifo, fifo_zip, std::string("/dev/zero"), std::string("")})
    EXPECT_FALSE(import_dropped_file(path)) << path;
}

}  // namespace
}  // namespace kelvaris
