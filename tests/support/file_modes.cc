/*
 * Checks file permissions by comparing two moments: a ModeRecord notes the modes of what exists,
 * and review_modes later walks the same roots and sorts entries into known and newly made. Known
 * ones must keep their mode; new ones must give group and others nothing. Files are recognised by
 * device and inode, not by path.
 */
#include "tests/support/file_modes.h"

#include <fmt/format.h>

#include <system_error>

namespace qx::testing {

namespace fs = std::filesystem;

namespace {

// Calls `visit(path, st)` for `root` and every entry beneath it; a missing root gives nothing.
template <class Visit>
void walk(const fs::path& root, Visit visit) {
  // lstat describes a link itself, not its target, so a link to a folder isn't walked into.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return;
  visit(root, st);
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) == 0) visit(it->path(), st);
  }
}

}  // namespace

void ModeRecord::add(const fs::path& path, bool recursive) {
  struct stat st {};
  if (!recursive) {
    // Keyed by inode, a renamed file is still found, while a copy counts as new. 07777 keeps the
    // setuid, setgid and sticky bits too.
    if (::lstat(path.c_str(), &st) == 0) modes_[{st.st_dev, st.st_ino}] = st.st_mode & 07777;
    return;
  }
  walk(path, [&](const fs::path&, const struct stat& s) {
    modes_[{s.st_dev, s.st_ino}] = s.st_mode & 07777;
  });
}

const mode_t* ModeRecord::find(dev_t dev, ino_t ino) const {
  auto it = modes_.find({dev, ino});
  return it == modes_.end() ? nullptr : &it->second;
}

bool ModeReview::made_named(const std::string& name) const {
  for (const auto& path : made) {
    if (path.filename() == name) return true;
  }
  return false;
}

bool ModeReview::made_one(const std::string& prefix, const std::string& suffix) const {
  for (const auto& path : made) {
    const std::string name = path.filename().string();
    // The length test stops prefix and suffix from overlapping: "ab" and "bc" don't match "abc",
    // as 3 < 4.
    if (name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
        name.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

ModeReview review_modes(const std::vector<fs::path>& roots, const ModeRecord& before) {
  ModeReview review;
  for (const auto& root : roots) {
    walk(root, [&](const fs::path& path, const struct stat& st) {
      const mode_t mode = st.st_mode & 07777;
      // An entry known from before may be as open as it was; only a change is a fault.
      if (const mode_t* was = before.find(st.st_dev, st.st_ino)) {
        if (mode != *was) {
          review.faults.push_back(fmt::format("{}: {:04o}, was {:04o}", path.string(), mode, *was));
        }
        return;
      }
      review.made.push_back(path);
      // A link's own bits mean nothing; what it points to is reviewed where it lies.
      if (!S_ISLNK(st.st_mode) && (mode & 077) != 0) {
        // For instance, 0644 & 077 is 044, a fault, while 0600 and 0700 give 0.
        review.faults.push_back(fmt::format("{}: {:04o}", path.string(), mode));
      }
    });
  }
  return review;
}

std::string lines(const std::vector<std::string>& faults) {
  std::string out;
  for (const auto& f : faults) out += f + "\n";
  return out;
}

}  // namespace qx::testing
