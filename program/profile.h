// Profiles: the short lower-case name that selects every folder, file name and default port of
// a program, the per-user roots they live under and the legacy testing layout (the "testing"
// profile sharing the everyday root, its files marked "-testing"). The process profile is a
// write-once cell, process-wide by design: every folder look-up of the process reads it.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::program {

inline constexpr std::string_view kDefaultProfile = "default";
inline constexpr std::string_view kTestingProfile = "testing";
inline constexpr std::string_view kServerModule = "qx-server-core";

// Nothing when `name` is a valid profile name (1 to 32 bytes, an ASCII letter or digit first,
// then letters, digits, '-' and '_', no upper case), else the refusal text.
std::optional<std::string> validate_profile_name(std::string_view name);

// Stores the process profile. A second call with another value is a fatal stop
// ("set_profile called with conflicting value: existing=\"..\", new=\"..\"").
void set_profile(std::string_view profile);
// The stored profile, or "default" while none is stored.
std::string get_profile();

// {Local} then {Roaming} (local_data_dir, roaming_data_dir), each when available.
std::vector<std::filesystem::path> app_data_roots();

// True when the folder itself (not its sub-folders) holds a regular file (links not followed)
// whose lower-cased name contains one of the testing name fragments.
bool has_testing_files(const std::filesystem::path& folder);

// Whether the "testing" profile still keeps the legacy layout under these roots: no
// "quorvix-testing" folder under any root, and a testing file in a root's "quorvix", in one of
// its folders, or in the folder that a migration set aside from one of them.
bool legacy_testing_layout(std::string_view profile,
                           const std::vector<std::filesystem::path>& roots);
// legacy_testing_layout of the profile and the current roots.
bool uses_legacy_testing_names(std::string_view profile);

// The profile root's folder name: "quorvix" for "default" (and the empty text) and for "testing"
// in the legacy layout, else "quorvix-{profile}".
std::string profile_dir_name(std::string_view profile,
                             const std::vector<std::filesystem::path>& roots);
// profile_dir_name of the profile and the current roots (a folder name, not a path).
std::string profile_root(std::string_view profile);

// The server's database file name: "sqlite-testing.db" when the profile keeps the legacy testing
// layout, else "sqlite.db".
std::string database_file_name(std::string_view profile);

namespace detail {
// Empties the process profile again. Tests only.
void reset_profile_for_tests();
}  // namespace detail

}  // namespace qx::program
