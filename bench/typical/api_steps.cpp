/*
 * Builds the JSON request of each API step, awaits it through the ApiClient and reduces the answer
 * to the value the next step needs, or to an error text. The steps feed each other: register_user
 * yields the User that log_in signs for, log_in leaves the new token in the client for the calls
 * after it, and the id from initiate_exchange addresses the exchange in expect_exchange and
 * respond_exchange. grants_of, verify_body, random_key_text and notice_text work locally, without
 * a request.
 */
#include "api_steps.hpp"

#include <openssl/rand.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "crypto/base64.hpp"

namespace zarnic::typical {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::beast::http::verb;

namespace {

// Turns a missing or non-text member into an error that names the step, for example "register: the
// answer has no user_id".
std::expected<std::string, std::string> member(const json::value& answer, std::string_view name,
                                               std::string_view what) {
  auto text = text_member(answer, name);
  if (!text) return std::unexpected(std::string(what) + ": the answer has no " + std::string(name));
  return std::move(*text);
}

json::array array_of(const std::vector<std::string>& texts) {
  json::array array;
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

// A null pointer or a value that is not an array gives an empty list, and elements that are not
// text are skipped, so grants_of can pass the result of if_contains straight in.
std::vector<std::string> texts_of(const json::value* value) {
  std::vector<std::string> texts;
  const json::array* array = value != nullptr ? value->if_array() : nullptr;
  if (array == nullptr) return texts;
  for (const auto& element : *array) {
    if (const auto* text = element.if_string()) texts.emplace_back(text->data(), text->size());
  }
  return texts;
}

}  // namespace

// The key pair is made here and only its public half is sent. The returned user has an empty token
// until log_in fills it.
asio::awaitable<std::expected<User, std::string>> register_user(ApiClient& api) {
  auto key = bench::SigningKey::generate();
  if (!key) co_return std::unexpected("key generation: " + key.error());
  json::object request;
  request["pubkey"] = crypto::b64_encode(key->public_key());
  auto answer = co_await api.call(verb::post, "/register", json::serialize(request));
  if (!answer) co_return std::unexpected(answer.error());
  auto user_id = member(*answer, "user_id", "register");
  auto device_id = member(*answer, "device_id", "register");
  // At least one id is missing here; if user_id was found, the error must come from device_id, and
  // if both are missing the one about user_id is reported.
  if (!user_id || !device_id) co_return std::unexpected(user_id ? device_id.error() : user_id.error());
  co_return User{std::move(*key), std::move(*user_id), std::move(*device_id), {}};
}

// The signature covers the 32 decoded bytes, not their base64url text. Checking the length first
// makes a malformed challenge fail under its own name instead of as a rejected signature later.
std::expected<std::string, std::string> verify_body(const User& user, std::string_view nonce_text) {
  const auto nonce = crypto::b64_decode_raw(nonce_text);
  if (!nonce || nonce->size() != 32) return std::unexpected("challenge: the nonce is not 32 bytes in base64url");
  const auto signature = user.key.sign(*nonce);
  if (!signature) return std::unexpected("signing: " + signature.error());
  json::object request;
  request["user_id"] = user.user_id;
  request["device_id"] = user.device_id;
  request["signature"] = crypto::b64_encode(*signature);
  return json::serialize(request);
}

asio::awaitable<std::expected<void, std::string>> log_in(ApiClient& api, User& user) {
  // Drops the token of any earlier login, so the challenge and verify requests go out without a
  // bearer. If a later step fails, the client stays without one while user.token keeps its old
  // value.
  api.set_token({});
  auto challenge = co_await api.call(verb::get, "/auth/challenge?user_id=" + user.user_id);
  if (!challenge) co_return std::unexpected(challenge.error());
  auto nonce_text = member(*challenge, "nonce", "challenge");
  if (!nonce_text) co_return std::unexpected(nonce_text.error());
  const auto body = verify_body(user, *nonce_text);
  if (!body) co_return std::unexpected(body.error());
  auto verified = co_await api.call(verb::post, "/auth/verify", *body);
  if (!verified) co_return std::unexpected(verified.error());
  auto token = member(*verified, "token", "verify");
  if (!token) co_return std::unexpected(token.error());
  // The user keeps its own copy, which lets a caller switch one client between several users with
  // set_token, as MixedClient does.
  user.token = std::move(*token);
  api.set_token(user.token);
  co_return std::expected<void, std::string>{};
}

// The relationship belongs to whichever user's token the client holds at this moment, so log_in or
// set_token for the owner must come first. Empty vectors are sent as empty arrays.
asio::awaitable<std::expected<std::string, std::string>> relate(ApiClient& api, const std::string& peer_id,
                                                                const std::vector<std::string>& publish,
                                                                const std::vector<std::string>& subscribe) {
  json::object request;
  request["peer_id"] = peer_id;
  request["publish_topics"] = array_of(publish);
  request["subscribe_topics"] = array_of(subscribe);
  auto answer = co_await api.call(verb::post, "/relationships", json::serialize(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return member(*answer, "relationship_id", "relationship");
}

asio::awaitable<std::expected<std::string, std::string>> initiate_exchange(ApiClient& api, const std::string& peer_id,
                                                                           const std::string& key) {
  json::object request;
  request["peer_id"] = peer_id;
  request["ephemeral_pubkey"] = key;
  auto answer = co_await api.call(verb::post, "/exchange", json::serialize(request));
  if (!answer) co_return std::unexpected(answer.error());
  co_return member(*answer, "exchange_id", "exchange");
}

asio::awaitable<std::expected<void, std::string>> expect_exchange(ApiClient& api, const std::string& exchange_id,
                                                                  const std::string& initiator_key,
                                                                  const std::string& responder_key) {
  auto answer = co_await api.call(verb::get, "/exchange/" + exchange_id);
  if (!answer) co_return std::unexpected(answer.error());
  const json::object* object = answer->if_object();
  const json::value* responder = object != nullptr ? object->if_contains("responder_pubkey") : nullptr;
  // With an empty responder_key the member must be present and null, so an answer that leaves it
  // out fails as well. Otherwise it must be text equal to the key.
  const bool responder_matches = responder != nullptr && (responder_key.empty() ? responder->is_null()
                                                                                : text_member(*answer, "responder_pubkey") == responder_key);
  // text_member returns an optional, and an empty optional never equals a string, so a missing
  // member fails just like a wrong one.
  if (text_member(*answer, "exchange_id") != exchange_id || text_member(*answer, "initiator_pubkey") != initiator_key ||
      !responder_matches) {
    co_return std::unexpected("GET /exchange/" + exchange_id + ": unexpected answer " + json::serialize(*answer));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> respond_exchange(ApiClient& api, const std::string& exchange_id,
                                                                   const std::string& key) {
  json::object request;
  request["ephemeral_pubkey"] = key;
  auto answer = co_await api.call(verb::post, "/exchange/" + exchange_id + "/respond", json::serialize(request));
  if (!answer) co_return std::unexpected(answer.error());
  if (text_member(*answer, "responder_pubkey") != key) {
    co_return std::unexpected("respond: the answer does not carry the responder's key");
  }
  co_return std::expected<void, std::string>{};
}

std::expected<Grants, std::string> grants_of(const std::string& token) {
  const auto first = token.find('.');
  // Without a first dot this becomes npos too, so the single check below covers both a token with
  // no dot and a token with only one.
  const auto second = first == std::string::npos ? first : token.find('.', first + 1);
  if (second == std::string::npos) return std::unexpected("the token is not a JWT");
  // Cuts out the part between the two dots. For "aaa.bbb.cc", first is 3 and second is 7, so 7 - 3
  // - 1 = 3 characters are taken from position 4, giving "bbb".
  const auto claims = crypto::b64_decode_raw(std::string_view(token).substr(first + 1, second - first - 1));
  if (!claims) return std::unexpected("the token's claims are not base64url");
  boost::system::error_code error;
  const json::value value = json::parse(std::string_view(reinterpret_cast<const char*>(claims->data()), claims->size()), error);
  // A parse error is turned into a null pointer, so it shares one error return with valid JSON
  // that is not an object.
  const json::object* object = error ? nullptr : value.if_object();
  if (object == nullptr) return std::unexpected("the token's claims are not a JSON object");
  Grants grants{texts_of(object->if_contains("pub_topics")), texts_of(object->if_contains("sub_topics")),
                text_member(value, "notify_topic").value_or("")};
  if (grants.notify_topic.empty()) return std::unexpected("the token's claims have no notify_topic");
  return grants;
}

std::string random_key_text() {
  std::array<std::uint8_t, 32> key{};
  RAND_bytes(key.data(), static_cast<int>(key.size()));
  return crypto::b64_encode(key);
}

// Joining the pieces by hand fixes the member order and leaves no spaces: id "x1" and type "t"
// give {"exchange_id":"x1","type":"t"}. Neither argument is escaped, so both must be free of
// quotes and backslashes.
std::string notice_text(const std::string& exchange_id, std::string_view type) {
  return R"({"exchange_id":")" + exchange_id + R"(","type":")" + std::string(type) + R"("})";
}

}  // namespace zarnic::typical
