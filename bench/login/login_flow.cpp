#include "login_flow.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/base64.hpp"

namespace zarnic::bench {

namespace asio = boost::asio;
namespace json = boost::json;
using boost::beast::http::verb;

namespace {

// The text member `name` of a JSON object body, when there is one.
std::optional<std::string> text_member(std::string_view body, std::string_view name) {
  boost::system::error_code error;
  const json::value value = json::parse(body, error);
  const json::object* object = error ? nullptr : value.if_object();
  const json::value* member = object != nullptr ? object->if_contains(name) : nullptr;
  const json::string* text = member != nullptr ? member->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string(*text);
}

std::string describe(std::string_view step, const Answer& answer) {
  return std::string(step) + ": status " + std::to_string(answer.status) + ", body " + answer.body;
}

// Percent-encodes everything outside the unreserved set, for a query value.
std::string query_escape(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += hex[byte >> 4];
      escaped += hex[byte & 0xf];
    }
  }
  return escaped;
}

std::unexpected<Failure> fail(std::string message, bool connection_lost = false) {
  return std::unexpected(Failure{.message = std::move(message), .connection_lost = connection_lost});
}

}  // namespace

asio::awaitable<std::expected<Device, Failure>> register_device(HttpClient& client, SigningKey key) {
  json::object request;
  request["pubkey"] = crypto::b64_encode(key.public_key());
  std::string body = json::serialize(request);
  auto answer = co_await client.request(verb::post, "/register", std::move(body));
  if (!answer) co_return fail("register: " + answer.error(), true);
  if (answer->status != 200) co_return fail(describe("register", *answer));

  auto user_id = text_member(answer->body, "user_id");
  auto device_id = text_member(answer->body, "device_id");
  if (!user_id || !device_id) co_return fail(describe("register answer without ids", *answer));
  Device device{.key = std::move(key), .user_id = std::move(*user_id), .device_id = std::move(*device_id)};
  co_return device;
}

asio::awaitable<std::expected<void, Failure>> log_in(HttpClient& client, const Device& device) {
  std::string challenge_target = "/auth/challenge?user_id=" + query_escape(device.user_id);
  std::string no_body;
  auto challenge = co_await client.request(verb::get, std::move(challenge_target), std::move(no_body));
  if (!challenge) co_return fail("challenge: " + challenge.error(), true);
  if (challenge->status != 200) co_return fail(describe("challenge", *challenge));

  const auto nonce_text = text_member(challenge->body, "nonce");
  std::vector<std::uint8_t> nonce;
  if (nonce_text) nonce = crypto::b64_decode_raw(*nonce_text).value_or(std::vector<std::uint8_t>{});
  if (nonce.size() != 32) co_return fail(describe("challenge answer without a 32-byte nonce", *challenge));
  const auto signature = device.key.sign(nonce);
  if (!signature) co_return fail("signing: " + signature.error());

  json::object request;
  request["user_id"] = device.user_id;
  request["device_id"] = device.device_id;
  request["signature"] = crypto::b64_encode(*signature);
  std::string body = json::serialize(request);
  auto verified = co_await client.request(verb::post, "/auth/verify", std::move(body));
  if (!verified) co_return fail("verify: " + verified.error(), true);
  if (verified->status != 200) co_return fail(describe("verify", *verified));
  const auto token = text_member(verified->body, "token");
  if (!token || token->empty()) co_return fail(describe("verify answer without a token", *verified));
  co_return std::expected<void, Failure>{};
}

}  // namespace zarnic::bench
