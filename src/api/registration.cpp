#include "api/registration.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "api/hook_client.hpp"
#include "api/http/json_body.hpp"
#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hmac.hpp"
#include "db/store.hpp"
#include "metrics/app_metrics.hpp"
#include "util/clock.hpp"

namespace zarnic::api {

template <>
struct http::JsonShape<registration::RegisterRequest> {
  static registration::RegisterRequest read(ObjectReader& body) {
    return {.pubkey = body.required<std::string>("pubkey"),
            .registration_token = body.optional<std::string>("registration_token")};
  }
};

namespace registration {

namespace asio = boost::asio;
using config::PolicyKind;
using config::RegistrationMode;

std::array<std::uint8_t, 32> token_hash(std::string_view key, std::string_view token) {
  return crypto::hmac_sha256(crypto::bytes_of(key), crypto::bytes_of(token));
}

asio::awaitable<Result<void>> validate_via_hook(std::string url, std::string pubkey) {
  boost::json::object payload;
  payload["pubkey"] = pubkey;
  auto answer = co_await post_json(std::move(url), boost::json::serialize(payload));
  if (!answer) co_return std::unexpected(Error::internal("registration hook failed: " + answer.error()));

  boost::system::error_code error;
  const boost::json::value verdict = boost::json::parse(*answer, error);
  if (error) co_return std::unexpected(Error::internal("registration hook answered without JSON"));
  const auto* object = verdict.if_object();
  const auto* allowed = object != nullptr ? object->if_contains("allowed") : nullptr;
  if (allowed == nullptr || !allowed->is_bool() || !allowed->get_bool()) co_return std::unexpected(Error::forbidden());
  co_return Result<void>{};
}

namespace {

// The gate of the configured registration mode; may spend a token use or
// ask the hook.
asio::awaitable<Result<void>> pass_gate(const AppState& state, const RegisterRequest& request) {
  const config::RegistrationConfig& settings = state.config->registration;
  switch (settings.mode) {
    case RegistrationMode::open:
      co_return Result<void>{};
    case RegistrationMode::closed:
      co_return std::unexpected(Error::forbidden());
    case RegistrationMode::policy:
      break;
  }
  if (!settings.policy) co_return std::unexpected(Error::internal("policy mode configured but no policy"));

  if (settings.policy->type == PolicyKind::hook) {
    if (!settings.policy->hook_url) co_return std::unexpected(Error::internal("hook_url not configured"));
    co_return co_await validate_via_hook(*settings.policy->hook_url, request.pubkey);
  }

  if (!request.registration_token) co_return std::unexpected(Error::bad_request("registration_token required"));
  const auto hash = token_hash(settings.token_hash_key, *request.registration_token);
  db::Bytes hash_bytes(hash.begin(), hash.end());
  const Result<bool> redeemed = co_await db::redeem_registration_token(state.db, std::move(hash_bytes), util::unix_now());
  if (!redeemed) co_return std::unexpected(redeemed.error());
  if (!*redeemed) co_return std::unexpected(Error::forbidden());
  co_return Result<void>{};
}

Result<db::Bytes> decode_public_key(std::string_view text) {
  auto key = crypto::b64_decode(text);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return std::unexpected(Error::bad_request("pubkey must be 32 bytes (Ed25519)"));
  if (!crypto::is_valid_ed25519_public_key(std::span<const std::uint8_t, 32>(key->data(), 32))) {
    return std::unexpected(Error::bad_request("invalid Ed25519 public key"));
  }
  return std::move(*key);
}

}  // namespace

asio::awaitable<Result<RegisterResponse>> register_device(AppState state, RegisterRequest request) {
  const Result<void> admitted = co_await pass_gate(state, request);
  if (!admitted) co_return std::unexpected(admitted.error());

  auto key = decode_public_key(request.pubkey);
  if (!key) co_return std::unexpected(std::move(key.error()));

  auto created = co_await db::create_user_with_device(state.db, std::move(*key));
  if (!created) co_return std::unexpected(std::move(created.error()));
  RegisterResponse response;
  response.user_id = std::move(created->first.user_id);
  response.device_id = std::move(created->second.device_id);
  co_return response;
}

namespace {

metrics::RegistrationResult registration_outcome(const Result<RegisterResponse>& registered) {
  if (registered) return metrics::RegistrationResult::ok;
  switch (registered.error().kind) {
    case Error::Kind::forbidden:
      return metrics::RegistrationResult::refused;
    case Error::Kind::bad_request:
      return metrics::RegistrationResult::invalid;
    default:
      return metrics::RegistrationResult::other;
  }
}

}  // namespace

asio::awaitable<http::Response> handle_register(AppState state, http::Request& request) {
  auto body = co_await http::json_body<RegisterRequest>(request);
  if (!body) co_return std::move(body.error());
  auto registered = co_await register_device(std::move(state), std::move(*body));
  metrics::app().registration(registration_outcome(registered));
  if (!registered) co_return http::error_response(registered.error());
  boost::json::object answer;
  answer["user_id"] = registered->user_id;
  answer["device_id"] = registered->device_id;
  co_return http::json_response(200, answer);
}

}  // namespace registration
}  // namespace zarnic::api
