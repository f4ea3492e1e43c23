#pragma once
// The operations listener's route table: GET /metrics (Prometheus text
// format), /healthz and /readyz. It runs beside the API on a listener of its
// own, so the API's routes stay as they are.

#include <cstddef>
#include <memory>

#include "api/http/router.hpp"
#include "state.hpp"

namespace zarnic::api::operations {

// Builds the table. Ready means: `mqtt_listeners` MQTT listeners are
// running, and the database answers a read and a write (db/probe.hpp).
std::shared_ptr<const http::Router> router(AppState state, std::size_t mqtt_listeners);

}  // namespace zarnic::api::operations
