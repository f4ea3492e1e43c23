#include "api/admin.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <boost/json/object.hpp>

#include "api/http/json_body.hpp"
#include "api/registration.hpp"
#include "broker/system.hpp"
#include "crypto/base64.hpp"
#include "crypto/random.hpp"
#include "db/store.hpp"

namespace zarnic::api {

template <>
struct http::JsonShape<admin::CreateTokenRequest> {
  static admin::CreateTokenRequest read(ObjectReader& body) {
    return {.expires_in = body.optional<std::uint64_t>("expires_in", 3600),
            .max_uses = body.optional<std::int64_t>("max_uses", 1)};
  }
};

template <>
struct http::JsonShape<admin::SuspendRequest> {
  static admin::SuspendRequest read(ObjectReader& body) { return {.reason = body.optional<std::string>("reason")}; }
};

namespace admin {

namespace asio = boost::asio;

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view text) {
  Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

Result<void> check_admin_key(const AppState& state, const http::Request& request) {
  std::string_view presented;
  if (const auto header = http::first_header(request, "x-admin-key")) {
    const bool visible = std::ranges::all_of(*header, [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
    });
    if (visible) presented = *header;
  }
  // Comparing fixed-size digests keeps the time independent of where the
  // texts first differ, and of their lengths.
  const Digest expected = digest_of(state.config->admin.api_key);
  const Digest given = digest_of(presented);
  if (CRYPTO_memcmp(expected.data(), given.data(), expected.size()) != 0) {
    return std::unexpected(Error::unauthorized());
  }
  return {};
}

asio::awaitable<http::Response> handle_create_registration_token(AppState state, http::Request& request) {
  auto body = co_await http::json_body<CreateTokenRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto admitted = check_admin_key(state, request); !admitted) co_return http::error_response(admitted.error());

  auto secret = crypto::random_bytes_32();
  if (!secret) co_return http::error_response(secret.error());
  const std::string token = crypto::b64_encode(*secret);
  const auto hash = registration::token_hash(state.config->registration.token_hash_key, token);
  db::Bytes hash_bytes(hash.begin(), hash.end());
  const Result<void> stored =
      co_await db::create_registration_token(state.db, std::move(hash_bytes), body->expires_in, body->max_uses);
  if (!stored) co_return http::error_response(stored.error());

  boost::json::object answer;
  answer["token"] = token;
  co_return http::json_response(200, answer);
}

asio::awaitable<http::Response> handle_suspend(AppState state, http::Request& request) {
  auto user_id = http::path_param(request, "user_id");
  if (!user_id) co_return std::move(user_id.error());
  auto body = co_await http::json_body<SuspendRequest>(request);
  if (!body) co_return std::move(body.error());
  if (auto admitted = check_admin_key(state, request); !admitted) co_return http::error_response(admitted.error());

  const Result<void> stored = co_await db::set_suspended(state.db, *user_id, true, body->reason);
  if (!stored) co_return http::error_response(stored.error());
  co_await broker::kick_user(state, *user_id);
  co_return http::empty_response(204);
}

asio::awaitable<http::Response> handle_unsuspend(AppState state, http::Request& request) {
  auto user_id = http::path_param(request, "user_id");
  if (!user_id) co_return std::move(user_id.error());
  if (auto admitted = check_admin_key(state, request); !admitted) co_return http::error_response(admitted.error());

  const Result<void> stored = co_await db::set_suspended(state.db, *user_id, false, std::nullopt);
  if (!stored) co_return http::error_response(stored.error());
  co_return http::empty_response(204);
}

}  // namespace admin
}  // namespace zarnic::api
