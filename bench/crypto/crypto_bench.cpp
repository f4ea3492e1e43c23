// Cost of the cryptographic steps behind a login and behind every token
// check: HS256 token verification and issue, the Ed25519 public-key check and
// signature check (and the OpenSSL steps inside the latter), base64url
// decoding of a 32-byte value, the notification topic, and all of a login's
// server-side crypto together.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/bytes.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/jwt.hpp"
#include "crypto/notification_topic.hpp"

namespace {

using namespace zarnic::crypto;

constexpr std::uint64_t ttl_seconds = 3600;
const std::string user_id = "0b6f4c1e-5d2a-4f7e-9c3b-8a1d2e3f4a5b";
const std::string device_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string notify_secret = "notify-secret-of-thirty-two-byte";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "crypto_bench: %s\n", what);
  std::abort();
}

// A token as a device with two relationships carries: two topics each way
// plus its user's notification topic.
struct TokenFixture {
  JwtKeys keys;
  std::vector<std::string> pub_topics;
  std::vector<std::string> sub_topics;
  std::string notify_topic;
  std::string token;
};

const TokenFixture& token_fixture() {
  static const TokenFixture fixture = [] {
    const std::array<std::uint8_t, 32> secret{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                              17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    auto keys = JwtKeys::from_secret(secret);
    if (!keys) die("JwtKeys::from_secret failed");
    std::string notify = notification_topic(bytes_of(notify_secret), user_id);
    std::vector<std::string> pub{"rel/4d2a7f10-6b3c-4e8d-a1f2-3c4d5e6f7a8b/" + user_id,
                                 "rel/9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a/" + user_id};
    std::vector<std::string> sub{"rel/4d2a7f10-6b3c-4e8d-a1f2-3c4d5e6f7a8b/+",
                                 "rel/9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a/+", notify};
    auto token = keys->issue(user_id, device_id, ttl_seconds, pub, sub, notify);
    if (!token) die("JwtKeys::issue failed");
    return TokenFixture{*keys, std::move(pub), std::move(sub), std::move(notify), std::move(*token)};
  }();
  return fixture;
}

// A device key and its signature over a 32-byte nonce, made with OpenSSL.
struct SignatureFixture {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 64> signature{};
  std::string signature_text;
};

const SignatureFixture& signature_fixture() {
  static const SignatureFixture fixture = [] {
    SignatureFixture f;
    for (std::size_t i = 0; i < f.nonce.size(); ++i) f.nonce[i] = static_cast<std::uint8_t>(i * 7 + 3);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::size_t key_length = f.public_key.size();
    std::size_t signature_length = f.signature.size();
    if (!key || !md || EVP_PKEY_get_raw_public_key(key.get(), f.public_key.data(), &key_length) != 1 ||
        EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), f.signature.data(), &signature_length, f.nonce.data(), f.nonce.size()) != 1) {
      die("Ed25519 key or signature could not be made");
    }
    f.signature_text = b64_encode(f.signature);
    return f;
  }();
  return fixture;
}

void BM_jwt_verify(benchmark::State& state) {
  const TokenFixture& f = token_fixture();
  state.SetLabel(std::to_string(f.token.size()) + "-byte token");
  for (auto _ : state) {
    auto claims = f.keys.verify(f.token);
    if (!claims) die("token did not verify");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_jwt_verify);

void BM_jwt_issue(benchmark::State& state) {
  const TokenFixture& f = token_fixture();
  for (auto _ : state) {
    auto token = f.keys.issue(user_id, device_id, ttl_seconds, f.pub_topics, f.sub_topics, f.notify_topic);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_jwt_issue);

void BM_is_valid_ed25519_public_key(benchmark::State& state) {
  const SignatureFixture& f = signature_fixture();
  for (auto _ : state) {
    if (!is_valid_ed25519_public_key(f.public_key)) die("public key refused");
  }
}
BENCHMARK(BM_is_valid_ed25519_public_key);

void BM_verify_ed25519(benchmark::State& state) {
  const SignatureFixture& f = signature_fixture();
  for (auto _ : state) {
    if (!verify_ed25519(f.public_key, f.nonce, f.signature)) die("signature refused");
  }
}
BENCHMARK(BM_verify_ed25519);

// The steps inside verify_ed25519, done with OpenSSL directly, to show where
// its time goes: making the key object (as EVP_PKEY_new_raw_public_key does,
// with a new import context each time, and from an import context kept
// across calls, as verify_ed25519 does), starting a verification (on a new
// digest context, as verify_ed25519 does, and on one reset and reused), and
// the verification alone on a context started once (what `openssl speed`
// measures, the floor for any per-call saving).
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

Pkey fixture_key() {
  const SignatureFixture& f = signature_fixture();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.public_key.data(), f.public_key.size()),
           &EVP_PKEY_free);
  if (!key) die("EVP_PKEY_new_raw_public_key failed");
  return key;
}

void BM_openssl_ed25519_key_new_raw(benchmark::State& state) {
  const SignatureFixture& f = signature_fixture();
  for (auto _ : state) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, f.public_key.data(), f.public_key.size()),
             &EVP_PKEY_free);
    if (!key) die("EVP_PKEY_new_raw_public_key failed");
  }
}
BENCHMARK(BM_openssl_ed25519_key_new_raw);

void BM_openssl_ed25519_key_kept_importer(benchmark::State& state) {
  // A copy, as OSSL_PARAM takes a pointer to non-const bytes.
  SignatureFixture f = signature_fixture();
  PkeyCtx importer(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr), &EVP_PKEY_CTX_free);
  if (!importer || EVP_PKEY_fromdata_init(importer.get()) != 1) die("EVP_PKEY_fromdata_init failed");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, f.public_key.data(), f.public_key.size()),
      OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(importer.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) die("EVP_PKEY_fromdata failed");
    Pkey key(raw, &EVP_PKEY_free);
  }
}
BENCHMARK(BM_openssl_ed25519_key_kept_importer);

void BM_openssl_ed25519_verify_init(benchmark::State& state) {
  const Pkey key = fixture_key();
  for (auto _ : state) {
    MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
      die("EVP_DigestVerifyInit failed");
    }
  }
}
BENCHMARK(BM_openssl_ed25519_verify_init);

void BM_openssl_ed25519_verify_init_reused_context(benchmark::State& state) {
  const Pkey key = fixture_key();
  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) die("EVP_MD_CTX_new failed");
  for (auto _ : state) {
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) die("EVP_DigestVerifyInit failed");
    EVP_MD_CTX_reset(md.get());
  }
}
BENCHMARK(BM_openssl_ed25519_verify_init_reused_context);

void BM_openssl_ed25519_verify_only(benchmark::State& state) {
  const SignatureFixture& f = signature_fixture();
  const Pkey key = fixture_key();
  MdCtx md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    die("EVP_DigestVerifyInit failed");
  }
  for (auto _ : state) {
    if (EVP_DigestVerify(md.get(), f.signature.data(), f.signature.size(), f.nonce.data(), f.nonce.size()) != 1) {
      die("signature refused");
    }
  }
}
BENCHMARK(BM_openssl_ed25519_verify_only);

void BM_b64_decode_43(benchmark::State& state) {
  const std::string text = b64_encode(signature_fixture().public_key);
  state.SetLabel(std::to_string(text.size()) + " symbols");
  for (auto _ : state) {
    auto bytes = b64_decode(text);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_b64_decode_43);

void BM_notification_topic(benchmark::State& state) {
  for (auto _ : state) {
    auto topic = notification_topic(bytes_of(notify_secret), user_id);
    benchmark::DoNotOptimize(topic);
  }
}
BENCHMARK(BM_notification_topic);

// What the server computes for one successful verify request, in order:
// stored key check, signature decode and check, notification topic, token.
void BM_login_crypto(benchmark::State& state) {
  const SignatureFixture& s = signature_fixture();
  const TokenFixture& t = token_fixture();
  for (auto _ : state) {
    if (!is_valid_ed25519_public_key(s.public_key)) die("public key refused");
    auto signature = b64_decode(s.signature_text);
    if (!signature || signature->size() != 64) die("signature did not decode");
    if (!verify_ed25519(s.public_key, s.nonce, std::span<const std::uint8_t, 64>(signature->data(), 64))) {
      die("signature refused");
    }
    auto notify = notification_topic(bytes_of(notify_secret), user_id);
    auto token = t.keys.issue(user_id, device_id, ttl_seconds, t.pub_topics, t.sub_topics, notify);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_login_crypto);

}  // namespace

BENCHMARK_MAIN();
