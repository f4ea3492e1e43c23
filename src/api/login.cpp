#include "api/login.hpp"

#include <algorithm>

#include "api/http/json_body.hpp"
#include "api/http/query.hpp"
#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/notification_topic.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"
#include "metrics/app_metrics.hpp"
#include "util/clock.hpp"

namespace zarnic::api {

template <>
struct http::QueryShape<login::ChallengeQuery> {
  static login::ChallengeQuery read(QueryReader& query) { return {.user_id = query.required<std::string>("user_id")}; }
};

template <>
struct http::JsonShape<login::VerifyRequest> {
  static login::VerifyRequest read(ObjectReader& body) {
    return {.user_id = body.required<std::string>("user_id"),
            .device_id = body.required<std::string>("device_id"),
            .signature = body.required<std::string>("signature")};
  }
};

namespace login {

namespace asio = boost::asio;

namespace {

std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::max<std::int64_t>(util::unix_now(), 0)); }

}  // namespace

asio::awaitable<Result<std::string>> challenge(AppState state, std::string user_id, asio::ip::address client) {
  const Result<db::User> user = co_await db::get_user(state.db, user_id);
  if (!user) co_return std::unexpected(user.error());

  auto nonce = crypto::random_bytes_32();
  if (!nonce) co_return std::unexpected(nonce.error());
  const std::string text = crypto::b64_encode(*nonce);
  const std::uint64_t now = now_seconds();
  state.challenges->put(ChallengeKey{std::move(user_id), std::move(client)},
                        Challenge{std::vector<std::uint8_t>(nonce->begin(), nonce->end()),
                                  now + challenge_lifetime_seconds},
                        now);
  co_return text;
}

namespace {

// verify() without the counting: `outcome` is set to the reason of a
// refusal that has a name of its own, and stays `other` for the rest.
asio::awaitable<Result<std::string>> check_signed_challenge(AppState state, VerifyRequest request,
                                                            asio::ip::address client, metrics::LoginResult& outcome) {
  using metrics::LoginResult;
  const std::optional<Challenge> pending = state.challenges->take(ChallengeKey{request.user_id, std::move(client)});
  outcome = LoginResult::no_challenge;
  if (!pending) co_return std::unexpected(Error::unauthorized());
  if (now_seconds() > pending->second) co_return std::unexpected(Error::unauthorized());
  outcome = LoginResult::other;

  Result<db::LoginRecords> records = co_await db::load_login_records(state.db, request.user_id);
  if (!records) co_return std::unexpected(std::move(records.error()));
  if (!records->user) co_return std::unexpected(std::move(records->user.error()));
  if (records->user->suspended) {
    outcome = LoginResult::suspended;
    co_return std::unexpected(Error::forbidden());
  }

  if (!records->devices) co_return std::unexpected(std::move(records->devices.error()));
  const std::vector<db::Device>& devices = *records->devices;
  const auto device = std::ranges::find(devices, request.device_id, &db::Device::device_id);
  if (device == devices.end()) co_return std::unexpected(Error::unauthorized());

  if (device->pubkey.size() != 32 ||
      !crypto::is_valid_ed25519_public_key(std::span<const std::uint8_t, 32>(device->pubkey.data(), 32))) {
    co_return std::unexpected(Error::internal("invalid pubkey in db"));
  }
  outcome = LoginResult::bad_signature;
  const auto signature = crypto::b64_decode(request.signature);
  if (!signature) co_return std::unexpected(signature.error());
  if (signature->size() != 64) co_return std::unexpected(Error::bad_request("signature must be 64 bytes"));
  if (!crypto::verify_ed25519(std::span<const std::uint8_t, 32>(device->pubkey.data(), 32), pending->first,
                              std::span<const std::uint8_t, 64>(signature->data(), 64))) {
    co_return std::unexpected(Error::unauthorized());
  }
  outcome = LoginResult::other;

  if (!records->relationships) co_return std::unexpected(std::move(records->relationships.error()));
  db::UserTopics topics = db::topics_of(*records->relationships);
  const std::string notify_topic =
      crypto::notification_topic(crypto::bytes_of(state.config->notifications.notify_secret), request.user_id);
  topics.subscribe.push_back(notify_topic);

  co_return state.jwt->issue(request.user_id, request.device_id, state.config->jwt.ttl_seconds, topics.publish,
                             topics.subscribe, notify_topic);
}

}  // namespace

asio::awaitable<Result<std::string>> verify(AppState state, VerifyRequest request, asio::ip::address client) {
  metrics::LoginResult outcome = metrics::LoginResult::other;
  Result<std::string> token =
      co_await check_signed_challenge(std::move(state), std::move(request), std::move(client), outcome);
  metrics::app().login(token ? metrics::LoginResult::ok : outcome);
  co_return token;
}

asio::awaitable<http::Response> handle_challenge(AppState state, http::Request& request) {
  auto query = http::query<ChallengeQuery>(request);
  if (!query) co_return std::move(query.error());
  const Result<std::string> nonce = co_await challenge(std::move(state), std::move(query->user_id), request.client_address());
  if (!nonce) co_return http::error_response(nonce.error());
  boost::json::object answer;
  answer["nonce"] = *nonce;
  co_return http::json_response(200, answer);
}

asio::awaitable<http::Response> handle_verify(AppState state, http::Request& request) {
  auto body = co_await http::json_body<VerifyRequest>(request);
  if (!body) co_return std::move(body.error());
  const Result<std::string> token = co_await verify(std::move(state), std::move(*body), request.client_address());
  if (!token) co_return http::error_response(token.error());
  boost::json::object answer;
  answer["token"] = *token;
  co_return http::json_response(200, answer);
}

}  // namespace login
}  // namespace zarnic::api
