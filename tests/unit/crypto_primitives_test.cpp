#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/bytes.hpp"
#include "crypto/hmac.hpp"
#include "crypto/notification_topic.hpp"
#include "crypto/random.hpp"

namespace {

using zarnic::crypto::bytes_of;
using zarnic::crypto::HmacSha256Key;
using zarnic::crypto::hmac_sha256;
using zarnic::crypto::notification_topic;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

struct HmacCase {
  std::string name;
  std::string key;
  std::string message;
  std::string tag_hex;
};

const std::vector<HmacCase>& hmac_cases() {
  static const std::vector<HmacCase> cases = {
      // RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed first).
      {"rfc4231-1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231-2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231-6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  return cases;
}

TEST(Hmac, OneShotMatchesKnownAnswers) {
  for (const HmacCase& c : hmac_cases()) {
    EXPECT_EQ(hex(hmac_sha256(bytes_of(c.key), bytes_of(c.message))), c.tag_hex) << c.name;
  }
}

TEST(Hmac, PreparedKeyMatchesKnownAnswersOnEveryUse) {
  for (const HmacCase& c : hmac_cases()) {
    const auto key = HmacSha256Key::create(bytes_of(c.key));
    ASSERT_TRUE(key.has_value()) << c.name;
    // Signing twice shows the prepared state is copied, not consumed.
    for (int use = 0; use < 2; ++use) {
      const auto tag = key->sign(bytes_of(c.message));
      ASSERT_TRUE(tag.has_value()) << c.name;
      EXPECT_EQ(hex(*tag), c.tag_hex) << c.name << " use " << use;
    }
  }
}

TEST(Hmac, PreparedKeyIsSharedSafelyBetweenThreads) {
  const auto key = HmacSha256Key::create(bytes_of("Jefe"));
  ASSERT_TRUE(key.has_value());
  const HmacSha256Key shared = *key;
  const std::string expected = hmac_cases()[1].tag_hex;
  std::array<int, 4> mismatches{};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const auto tag = shared.sign(bytes_of("what do ya want for nothing?"));
        if (!tag || hex(*tag) != expected) {
          ++mismatches[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, (std::array<int, 4>{}));
}

TEST(NotificationTopic, IsTheEncodedTagOfTheUserIdUnderTheSecret) {
  const std::string topic = notification_topic(bytes_of("s3cret"), "alice");
  // base64url(HMAC-SHA256("s3cret", "notify:alice")), computed independently.
  EXPECT_EQ(topic, "Mfse0AExiBO6xmUXFoXyK5Dcfc4y60bmEBxKGIZ79nA");
  EXPECT_EQ(notification_topic(bytes_of("s3cret"), "alice"), topic);
  EXPECT_NE(notification_topic(bytes_of("s3cret"), "bob"), topic);
  EXPECT_NE(notification_topic(bytes_of("s3cret!"), "alice"), topic);
}

TEST(NotificationTopic, IsOneTopicLevelOf43CharactersForAnySecret) {
  const std::string long_secret(100, 'k');
  EXPECT_EQ(notification_topic(bytes_of(long_secret), "alice"), "z0ozM1MLucalBbVAViJEG0W_8YmEmpeVcLzvIP-9mFg");
  for (const std::string_view secret : {std::string_view(""), std::string_view("x"), std::string_view(long_secret)}) {
    for (const std::string_view user : {"", "alice", "8f14e45f-ceea-467f-a0e6-7d2b1c3a9e10"}) {
      const std::string topic = notification_topic(bytes_of(secret), user);
      EXPECT_EQ(topic.size(), 43u);
      EXPECT_EQ(topic.find_first_of("/+#="), std::string::npos) << topic;
    }
  }
}

TEST(Random, FillsFreshBytesEachCall) {
  std::set<std::array<std::uint8_t, 32>> seen;
  for (int i = 0; i < 8; ++i) {
    const auto bytes = zarnic::crypto::random_bytes_32();
    ASSERT_TRUE(bytes.has_value());
    seen.insert(*bytes);
  }
  EXPECT_EQ(seen.size(), 8u);

  std::vector<std::uint8_t> buffer(1000, 0);
  ASSERT_TRUE(zarnic::crypto::fill_random(buffer).has_value());
  // All 1000 bytes left at zero by chance has negligible probability; a
  // partial fill would leave a zero tail.
  EXPECT_NE(std::vector<std::uint8_t>(buffer.end() - 16, buffer.end()), std::vector<std::uint8_t>(16, 0));
  EXPECT_TRUE(zarnic::crypto::fill_random({}).has_value());
}

}  // namespace
