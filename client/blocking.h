// The blocking API of the REST client, as the sync program calls it: every call of RestClient is
// already one blocking exchange on the calling thread, so the blocking client is RestClient.
#pragma once

#include "client/rest_client.h"

namespace qx::client::blocking {

using RestClient = client::RestClient;

}  // namespace qx::client::blocking
