#include "api/exchange.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "api/auth_user.hpp"
#include "api/http/json_body.hpp"
#include "broker/system.hpp"
#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/notification_topic.hpp"
#include "db/store.hpp"

namespace zarnic::api {

template <>
struct http::JsonShape<exchange::InitiateRequest> {
  static exchange::InitiateRequest read(ObjectReader& body) {
    return {.peer_id = body.required<std::string>("peer_id"),
            .ephemeral_pubkey = body.required<std::string>("ephemeral_pubkey")};
  }
};

template <>
struct http::JsonShape<exchange::RespondRequest> {
  static exchange::RespondRequest read(ObjectReader& body) {
    return {.ephemeral_pubkey = body.required<std::string>("ephemeral_pubkey")};
  }
};

namespace exchange {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

Result<db::Bytes> decode_key(std::string_view text) {
  auto key = crypto::b64_decode(text);
  if (!key) return std::unexpected(key.error());
  if (key->size() != 32) return std::unexpected(Error::bad_request("ephemeral_pubkey must be 32 bytes (X25519)"));
  return std::move(*key);
}

json::object to_json(const db::PendingExchange& row) {
  json::object out;
  out["exchange_id"] = row.exchange_id;
  out["initiator_id"] = row.initiator_id;
  out["responder_id"] = row.responder_id;
  out["initiator_pubkey"] = crypto::b64_encode(row.initiator_pubkey);
  if (row.responder_pubkey) {
    out["responder_pubkey"] = crypto::b64_encode(*row.responder_pubkey);
  } else {
    out["responder_pubkey"] = nullptr;
  }
  return out;
}

std::string topic_of(const AppState& state, std::string_view user_id) {
  return crypto::notification_topic(crypto::bytes_of(state.config->notifications.notify_secret), user_id);
}

}  // namespace

std::string notice(std::string_view exchange_id, std::string_view type) {
  json::object out;
  out["exchange_id"] = exchange_id;
  out["type"] = type;
  return json::serialize(out);
}

asio::awaitable<http::Response> handle_initiate(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  auto body = co_await http::json_body<InitiateRequest>(request);
  if (!body) co_return std::move(body.error());

  const Result<db::User> peer = co_await db::get_user(state.db, body->peer_id);
  if (!peer) co_return http::error_response(peer.error());
  auto key = decode_key(body->ephemeral_pubkey);
  if (!key) co_return http::error_response(key.error());
  const Result<db::PendingExchange> row =
      co_await db::create_exchange(state.db, caller->user_id, body->peer_id, std::move(*key));
  if (!row) co_return http::error_response(row.error());

  std::string topic = topic_of(state, body->peer_id);
  std::string payload = notice(row->exchange_id, "pending_exchange");
  co_await broker::publish_system(state, body->peer_id, std::move(topic), std::move(payload));

  json::object answer;
  answer["exchange_id"] = row->exchange_id;
  co_return http::json_response(200, answer);
}

asio::awaitable<http::Response> handle_get(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  auto id = http::path_param(request, "exchange_id");
  if (!id) co_return std::move(id.error());

  const Result<db::PendingExchange> row = co_await db::get_exchange(state.db, *id);
  if (!row) co_return http::error_response(row.error());
  const bool initiator = caller->user_id == row->initiator_id;
  if (!initiator && caller->user_id != row->responder_id) co_return http::error_response(Error::forbidden());

  json::object answer = to_json(*row);
  answer["exchange_id"] = *id;
  if (initiator && row->responder_pubkey) {
    // Collected: the exchange is gone. A failed delete changes nothing in the answer.
    (void)co_await db::delete_exchange(state.db, *id);
  }
  co_return http::json_response(200, answer);
}

asio::awaitable<http::Response> handle_respond(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  auto id = http::path_param(request, "exchange_id");
  if (!id) co_return std::move(id.error());
  auto body = co_await http::json_body<RespondRequest>(request);
  if (!body) co_return std::move(body.error());

  Result<db::PendingExchange> row = co_await db::get_exchange(state.db, *id);
  if (!row) co_return http::error_response(row.error());
  if (caller->user_id != row->responder_id) co_return http::error_response(Error::forbidden());
  const Error answered = Error::conflict("exchange already has a response");
  if (row->responder_pubkey) co_return http::error_response(answered);
  auto key = decode_key(body->ephemeral_pubkey);
  if (!key) co_return http::error_response(key.error());

  const Result<std::uint64_t> stored = co_await db::set_exchange_response(state.db, *id, *key);
  if (!stored) co_return http::error_response(stored.error());
  if (*stored == 0) {
    // Either a concurrent answer won the conditional update, or the row went.
    const Result<db::PendingExchange> now = co_await db::get_exchange(state.db, *id);
    if (now) co_return http::error_response(answered);
    co_return http::error_response(now.error());
  }

  std::string topic = topic_of(state, row->initiator_id);
  std::string payload = notice(*id, "exchange_complete");
  co_await broker::publish_system(state, row->initiator_id, std::move(topic), std::move(payload));

  row->responder_pubkey = std::move(*key);
  json::object answer = to_json(*row);
  answer["exchange_id"] = *id;
  co_return http::json_response(200, answer);
}

}  // namespace exchange
}  // namespace zarnic::api
