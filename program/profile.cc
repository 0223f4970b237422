/*
 * Keeps the process profile in one locked cell and derives folder and database file names from a
 * profile and the per-user roots. For the testing profile the answer depends on the disk:
 * legacy_testing_layout looks for testing files, and its result decides both the root folder's
 * name and the database file's name. Nothing of this is cached, so creating a "quorvix-testing"
 * folder changes the answers of later calls.
 */
#include "program/profile.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <system_error>

#include "models/json/messages.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/mutex.h"
#include "program/fatal.h"
#include "program/markers.h"
#include "program/recovery_sources.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRootName = "quorvix";
// These are matched against lower-cased file names, so a new fragment must be lower case to be
// found.
constexpr std::array<std::string_view, 8> kTestingFragments = {
    "peewee-sqlite-testing", "sqlite-testing", "settings-testing", "config-testing",
    "-testing.db",           "-testing.toml",  "-testing.json",    "_testing_"};

// value stays empty until the first set_profile, which is how a stored "default" differs from none
// stored.
struct ProfileCell {
  Mutex mu;
  std::optional<std::string> value QX_GUARDED_BY(mu);
};
ProfileCell& cell() {
  static auto* c = new ProfileCell();  // never destroyed: read until the process ends
  return *c;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The first character of `name` (one UTF-8 sequence, or one byte when it is none).
std::string_view first_char(std::string_view name) {
  // The name must not be empty. The lead byte gives the length, so a refusal quotes a whole
  // character: 0xc3 takes two bytes. The min below keeps a sequence cut off at the end within the
  // text.
  size_t len = 1;
  unsigned char c = static_cast<unsigned char>(name[0]);
  if (c >= 0xf0)
    len = 4;
  else if (c >= 0xe0)
    len = 3;
  else if (c >= 0xc0)
    len = 2;
  return name.substr(0, std::min(len, name.size()));
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A recovery report beside `child` naming it as the chosen folder, whose set-aside local copy
// holds testing files.
bool recovery_report_has_testing_files(const fs::path& child) {
  // For the folder "core" this looks for siblings whose names start with "core.recovery-pending-".
  std::string prefix = child.filename().string() + std::string(kRecoveryPendingMarker);
  std::error_code ec;
  fs::directory_iterator it(child.parent_path(), ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.find(".tmp-") != std::string::npos) continue;
    auto text = platform::read_file(it->path());
    if (!text) continue;
    auto report = read_recovery_sources(*text);
    if (!report) continue;
    // The report must name this very folder, compared as a path without resolving links. A report
    // that cannot be read or parsed was skipped above, so it does not hide a later one.
    if (report->chosen_database == child && has_testing_files(report->local_backup)) return true;
  }
  return false;
}

}  // namespace

// The order of the checks decides which text is returned. Upper-case letters pass is_alnum and are
// refused last, so "Ab c" is reported for its space and "Abc" for its case.
std::optional<std::string> validate_profile_name(std::string_view name) {
  if (name.empty()) return "profile name must not be empty";
  if (name.size() > 32) return fmt::format("profile name too long ({} chars, max 32)", name.size());
  if (!is_alnum(name[0])) {
    return fmt::format("profile name must start with a letter or digit, got '{}'",
                       first_char(name));
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!is_alnum(c) && c != '-' && c != '_') {
      // The loop stops at the first byte outside the allowed ASCII set, so in UTF-8 text i is at
      // the start of a character here, not inside one.
      return fmt::format("invalid character '{}' in profile name", first_char(name.substr(i)));
    }
  }
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') return "profile name must be lowercase";
  }
  return std::nullopt;
}

void set_profile(std::string_view profile) {
  // The stored value is copied out so that the fatal stop runs after the lock is released; the
  // stop's hook then cannot block on this cell.
  std::string existing;
  {
    MutexLock lock(cell().mu);
    if (!cell().value) cell().value.emplace(profile);
    if (*cell().value == profile) return;
    existing = *cell().value;
  }
  fatal_stop(fmt::format("set_profile called with conflicting value: existing={}, new={}",
                         models::json::debug_quote(existing), models::json::debug_quote(profile)));
}

std::string get_profile() {
  MutexLock lock(cell().mu);
  // The default is returned without being stored, so a set_profile after an early read still
  // succeeds.
  return cell().value.value_or(std::string(kDefaultProfile));
}

void detail::reset_profile_for_tests() {
  MutexLock lock(cell().mu);
  cell().value.reset();
}

std::vector<fs::path> app_data_roots() {
  std::vector<fs::path> roots;
  if (auto local = platform::local_data_dir()) roots.push_back(*local);
  if (auto roaming = platform::roaming_data_dir()) roots.push_back(*roaming);
  return roots;
}

bool has_testing_files(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    // The type is that of the entry itself, so links and folders with a testing name do not count.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular || type_ec) continue;
    std::string name = it->path().filename().string();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view fragment : kTestingFragments) {
      if (name.find(fragment) != std::string::npos) return true;
    }
  }
  return false;
}

bool legacy_testing_layout(std::string_view profile, const std::vector<fs::path>& roots) {
  if (profile != kTestingProfile) return false;
  // All roots are checked for the separate folder before any is searched, so one under {Roaming}
  // outweighs testing files under {Local}.
  for (const auto& root : roots) {
    if (is_dir(root / "quorvix-testing")) return false;
  }
  for (const auto& root : roots) {
    fs::path shared = root / kRootName;
    if (!is_dir(shared)) continue;
    if (has_testing_files(shared)) return true;
    std::error_code ec;
    fs::directory_iterator it(shared, ec);
    // A shared folder that cannot be listed does not settle the answer; the next root is still
    // searched.
    if (ec) continue;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& child = it->path();
      if (!is_dir(child)) continue;
      // The second test covers a child that no longer holds testing files itself because its local
      // copy was set aside by a recovery.
      if (has_testing_files(child) || recovery_report_has_testing_files(child)) return true;
    }
  }
  return false;
}

bool uses_legacy_testing_names(std::string_view profile) {
  return legacy_testing_layout(profile, app_data_roots());
}

// "work" gives "quorvix-work"; "testing" gives "quorvix" in the legacy layout and
// "quorvix-testing" otherwise.
std::string profile_dir_name(std::string_view profile, const std::vector<fs::path>& roots) {
  if (profile.empty() || profile == kDefaultProfile) return std::string(kRootName);
  if (profile == kTestingProfile && legacy_testing_layout(profile, roots)) {
    return std::string(kRootName);
  }
  return fmt::format("{}-{}", kRootName, profile);
}

std::string profile_root(std::string_view profile) {
  return profile_dir_name(profile, app_data_roots());
}

std::string database_file_name(std::string_view profile) {
  // This asks the same question as profile_root, so folder and file name agree as long as the disk
  // does not change between the two calls.
  return uses_legacy_testing_names(profile) ? "sqlite-testing.db" : "sqlite.db";
}

}  // namespace qx::program
