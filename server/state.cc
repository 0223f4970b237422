#include "server/state.h"

namespace qx::server {

ServerState::ServerState(datastore::Datastore store, std::optional<std::filesystem::path> assets,
                         std::string id)
    : datastore(std::move(store)), device_id(std::move(id)), asset_path(std::move(assets)) {}

const datastore::Datastore* ServerState::next_reader() {
  if (readers.empty()) return nullptr;
  return &readers[reader_turn.fetch_add(1, std::memory_order_relaxed) % readers.size()];
}

}  // namespace qx::server
