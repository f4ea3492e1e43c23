#include "api/routes.hpp"

namespace zarnic::api {

std::shared_ptr<const http::Router> router(AppState state) {
  auto table = std::make_shared<http::Router>();
  // Endpoint families register here as they are built.
  (void)state;
  return table;
}

}  // namespace zarnic::api
