#pragma once
// A file opened once and then used only through its descriptor: read back for
// a check and handed to a detached child, so that what the child runs is
// exactly what was checked even when the path is replaced in between.
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvaris::platform {

class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens an existing regular file for reading, never through a link at its
  // last component. False when it cannot be opened or is no regular file.
  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }

  // Hands the whole content to `piece` from the start, in pieces of at most
  // `piece_bytes`, without moving the descriptor's offset. False on a read
  // failure or when `piece` answers false.
  bool read_all(const std::function<bool(std::string_view)>& piece,
                std::size_t piece_bytes = 1 << 20) const;

  // Starts `program` with `arguments` detached from this program: a session
  // of its own (outside our process group, no parent-death signal), default
  // signal handling, /dev/null on 0..2, this file as descriptor 3 and no
  // other descriptor, `working_folder` as its folder and our environment.
  // The child is reaped in the background while we run and is left running
  // when the program ends its own children at exit. False when it could not
  // be started.
  bool start_detached(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& working_folder) const;

 private:
  int fd_ = -1;
};

}  // namespace kelvaris::platform
