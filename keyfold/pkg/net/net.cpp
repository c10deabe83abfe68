#include "keyfold/pkg/net/net.h"

namespace keyfold::net {

void SendJSON(const logging::Logger&, Response& res, const nlohmann::json& value, unsigned status) {
  res.result(status);
  res.set(http::field::content_type, "application/json");
  res.body() = value.dump();
  res.prepare_payload();
}

}  // namespace keyfold::net
