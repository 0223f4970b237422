// The blocking API of the REST client, as the sync program calls it: every call of QxClient is
// already one blocking exchange on the calling thread, so the blocking client is QxClient.
#pragma once

#include "client/rest_client.h"

namespace qx::client::blocking {

using QxClient = client::QxClient;

}  // namespace qx::client::blocking
