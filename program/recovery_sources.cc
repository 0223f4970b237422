/*
 * Renders a RecoverySources report as JSON, puts it on disk and parses it back. Writing runs in a
 * fixed order: build the text, write it to a temporary sibling, let the caller's replace move it
 * into place, then sync the file and its folder, stopping at the first failure. Reading fills the
 * struct key by key and checks for missing fields once the map has ended. Both directions take
 * their key names from one table.
 */
#include "program/recovery_sources.h"

#include <unistd.h>

#include "models/json/messages.h"
#include "models/json/reader.h"
#include "models/json/utf8.h"
#include "models/json/writer.h"
#include "platform/uuid.h"

namespace qx::program {
namespace {

namespace fs = std::filesystem;
namespace json = models::json;
using platform::FileError;

// The position in this table is the field's number: the cases of the reader's switch, its seen
// flags and the writer's values array follow the same order, so a change here must be made in all
// of them.
constexpr std::string_view kFieldNames[] = {"chosen_database", "local_backup", "roaming_backup",
                                            "roaming_original"};

bool read_path(json::Reader& r, fs::path& out) {
  std::string text;
  if (!r.read_string(text)) return false;
  out = fs::path(std::move(text));
  return true;
}

bool read_report_map(json::Reader& r, RecoverySources& out) {
  json::MapAccess map(r);
  bool seen[4] = {};
  std::string_view key;
  while (map.next_key(key)) {
    // An unknown key ends the search with field at 4, which skips the duplicate check and lands in
    // the default case.
    int field = 0;
    while (field < 4 && key != kFieldNames[field]) ++field;
    if (field < 4) {
      if (seen[field]) return r.data_error(json::duplicate_field(kFieldNames[field]));
      seen[field] = true;
    }
    if (!map.colon()) return false;
    bool ok = true;
    switch (field) {
      case 0:
        ok = read_path(r, out.chosen_database);
        break;
      case 1:
        ok = read_path(r, out.local_backup);
        break;
      case 2:
        ok = read_path(r, out.roaming_backup);
        break;
      case 3: {
        bool is_null;
        ok = r.read_null(is_null);
        if (ok && !is_null) {
          // The optional needs a value before read_path can assign into it; a JSON null leaves it
          // empty.
          out.roaming_original.emplace();
          ok = read_path(r, *out.roaming_original);
        }
        break;
      }
      default:
        ok = r.skip_value();
        break;
    }
    if (!ok) return false;
  }
  // next_key also returns false on a reader error, so this test comes first; otherwise broken JSON
  // would be reported as a missing field.
  if (r.failed()) return false;
  // Stops before index 3 because roaming_original may be absent.
  for (int field = 0; field < 3; ++field) {
    if (!seen[field]) return r.data_error(json::missing_field(kFieldNames[field]));
  }
  return true;
}

}  // namespace

Result<std::string, FileError> recovery_sources_text(const RecoverySources& report) {
  const fs::path* values[4] = {&report.chosen_database, &report.local_backup,
                               &report.roaming_backup,
                               report.roaming_original ? &*report.roaming_original : nullptr};
  std::string out = "{\n";
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += ",\n";
    out += "  ";
    json::write_string(out, kFieldNames[i]);
    out += ": ";
    if (values[i] == nullptr) {
      out += "null";
      continue;
    }
    const std::string& text = values[i]->native();
    // Path bytes need not be UTF-8, but JSON text must be, so the path is refused rather than
    // altered.
    if (!json::is_valid_utf8(text))
      return Err(FileError{FileError::Kind::kIo, "path contains invalid UTF-8 characters"});
    json::write_string(out, text);
  }
  out += "\n}";
  return out;
}

fs::path recovery_temp_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  size_t dot = name.rfind('.');
  // "report.json" keeps its dot and becomes "report.tmp-" plus the uuid, while ".report" becomes
  // ".report.tmp-" plus the uuid, since a leading dot starts no extension.
  if (dot == std::string::npos || dot == 0) {
    name += ".";
  } else {
    name.resize(dot + 1);
  }
  name += "tmp-" + platform::uuid_v4();
  return destination.parent_path() / name;
}

Result<void, FileError> write_recovery_sources(const fs::path& destination,
                                               const RecoverySources& report,
                                               const ReplaceFile& replace) {
  // The text is built before any file is touched, so a path that can't be written leaves the disk
  // unchanged.
  auto text = recovery_sources_text(report);
  if (!text) return Err(text.error());
  fs::path temp = recovery_temp_path(destination);
  if (auto r = platform::write_new_file(temp, *text); !r) {
    ::unlink(temp.c_str());  // a fresh name each time, so a leftover would never be read
    return r;
  }
  if (auto r = replace(temp, destination); !r) {
    ::unlink(temp.c_str());  // best effort: the report stays as it was either way
    return r;
  }
  // From here on the new report is already in place; an error means only that flushing it failed.
  if (auto r = platform::sync_file(destination); !r) return r;
  fs::path dir = destination.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  return platform::sync_dir(dir.empty() ? fs::path(".") : dir);
}

Result<RecoverySources, std::string> read_recovery_sources(std::string_view text) {
  auto report = json::read_document<RecoverySources>(text, [](json::Reader& r, RecoverySources& v) {
    if (!r.begin_map("struct RecoverySources")) return false;
    return r.end_map(read_report_map(r, v));
  });
  if (!report) return Err(report.error().message);
  return *report;
}

}  // namespace qx::program
