/*
 * Finds, creates and reads the sync program's configuration file, and reduces it to one boolean
 * and the path it came from. The ensuring functions may create folders and the default file, while
 * their looking counterparts leave the disk unchanged. Both ways of loading end in the same read
 * and parse, so they accept and reject the same texts.
 */
#include "sync/sync_config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include "module_dirs/module_dirs.h"
#include "platform/atomic_file.h"
#include "platform/known_folders.h"
#include "platform/private_files.h"
#include "program/profile.h"
#include "program/toml_text.h"

namespace qx::sync {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kModule = "qx-sync";

std::string at(const toml::source_region& where) {
  return fmt::format("at line {} column {}", where.begin.line, where.begin.column);
}

// The error code overload doesn't throw: a missing path, a folder or a failed query all give
// false.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Parse errors get the path in front, because parse_sync_config sees only text and can't name the
// file.
Result<SyncConfigRead, std::string> read(const fs::path& path) {
  auto text = platform::read_file(path);
  if (!text) return Err(text.error().message);
  auto pull = parse_sync_config(*text);
  if (!pull) return Err(fmt::format("{}: {}", path.string(), pull.error()));
  return SyncConfigRead{true, *pull, path};
}

}  // namespace

Result<fs::path, std::string> ensure_sync_config_dir() {
  auto local = platform::local_data_dir();
  if (!local) return Err(std::string("Unable to read user config dir"));
  return module_dirs::ensure_module_dir(*local, program::profile_root(program::get_profile()),
                                        kModule);
}

Result<fs::path, std::string> sync_config_dir_path() {
  auto dir = module_dirs::module_dir_path(program::get_profile(), kModule);
  if (!dir) return Err(std::string("Unable to read user config dir"));
  return std::move(*dir);
}

// A missing table or key means false, but a value of the wrong type is an error, not a silent
// default. So an empty text gives false, and pull = "yes" under [daemon] is refused with its
// position.
Result<bool, std::string> parse_sync_config(std::string_view text) {
  auto doc = program::parse_toml(text);
  if (!doc) {
    return Err(
        fmt::format("TOML parse error {}: {}", at(doc.error().where), doc.error().description));
  }
  const toml::node* daemon = doc->get("daemon");
  if (daemon == nullptr) return false;
  const toml::table* table = daemon->as_table();
  if (table == nullptr) {
    return Err(fmt::format("invalid type: {}, expected struct DaemonConfig for key `daemon` {}",
                           program::toml_value_kind(*daemon), at(daemon->source())));
  }
  const toml::node* pull = table->get("pull");
  if (pull == nullptr) return false;
  if (const auto* b = pull->as_boolean()) return b->get();
  return Err(fmt::format("invalid type: {}, expected a boolean for key `daemon.pull` {}",
                         program::toml_value_kind(*pull), at(pull->source())));
}

Result<SyncConfigRead, std::string> ensure_sync_config(const fs::path& folder) {
  if (auto made = platform::create_private_directories(folder); !made) {
    return Err(fmt::format("{}: {}", folder.string(), made.error().message()));
  }
  const fs::path path = folder / "config.toml";
  if (!regular_file(path)) {
    // Create-only: a file written meanwhile by another process is kept and read.
    if (auto w = platform::create_file_atomic(path, kDefaultSyncConfigText); !w) {
      // A failed creation is no error if a regular file is there by now. Otherwise the creation's
      // own message is returned.
      if (!regular_file(path)) return Err(w.error().message);
    }
  }
  return read(path);
}

Result<SyncConfigRead, std::string> load_sync_config(const fs::path& folder) {
  const fs::path path = folder / "config.toml";
  // No file is a normal result here, with pull off and the path still filled in for the caller to
  // show.
  if (!regular_file(path)) return SyncConfigRead{false, false, path};
  return read(path);
}

}  // namespace qx::sync
