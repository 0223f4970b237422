// The log targets of the store's messages: each names the part of the store a message comes
// from, and users filter the log by these texts, so they stay as they are.
#pragma once

#include <string_view>

namespace qx::datastore::detail {

inline constexpr std::string_view kDatastoreTarget = "qx_datastore::datastore";
inline constexpr std::string_view kWorkerTarget = "qx_datastore::worker";
inline constexpr std::string_view kExportTarget = "qx_datastore::export";

}  // namespace qx::datastore::detail
