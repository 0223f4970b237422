// Permission checks of what programs leave beneath a test's folders: the process's umask set
// for a test (children inherit it), the modes of entries recorded by inode (a folder the test
// made is still its own after a program renamed it), and a review of a walk against them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qx::testing {

// The process's file creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Permission bits of entries, by device and inode.
class ModeRecord {
 public:
  // Records `path` itself and, with `recursive`, everything beneath it (links not followed).
  void add(const std::filesystem::path& path, bool recursive = true);
  const mode_t* find(dev_t dev, ino_t ino) const;

 private:
  std::map<std::pair<dev_t, ino_t>, mode_t> modes_;
};

// A walk of some roots (each root and everything beneath it, links not followed) against a
// record taken before a program ran.
struct ModeReview {
  // One line per fault: a recorded entry whose permission bits changed ("path: 0700, was
  // 0755"), or an entry made since that group or others may use ("path: 0644").
  std::vector<std::string> faults;
  std::vector<std::filesystem::path> made;  // the entries not in the record

  // Whether an entry made since has the file name `name`; one whose name starts with `prefix`
  // and ends with `suffix`.
  bool made_named(const std::string& name) const;
  bool made_one(const std::string& prefix, const std::string& suffix = "") const;
};

ModeReview review_modes(const std::vector<std::filesystem::path>& roots, const ModeRecord& before);

// The faults, one a line, for a test's failure message.
std::string lines(const std::vector<std::string>& faults);

}  // namespace qx::testing
