/*
 * Takes over the three start-up values; the other members keep their in-class defaults.
 */
#include "server/state.h"

namespace qx::server {

ServerState::ServerState(datastore::Datastore store, std::optional<std::filesystem::path> assets,
                         std::string id)
    : datastore(std::move(store)), device_id(std::move(id)), asset_path(std::move(assets)) {}

}  // namespace qx::server
