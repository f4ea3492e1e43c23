// Topic names, topic filters and shared subscriptions; the UTF-8 rule for
// strings; reason code mapping to 3.1.1; payload sharing.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "mqtt/codec/codec.hpp"

namespace mqtt::codec {
namespace {

TEST(CodecTopic, Names) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"a/b/c", true},
      {"/", true},
      {"/a", true},
      {"a/", true},
      {"a//b", true},
      {" ", true},
      {"$SYS/broker", true},
      {"ä/€", true},
      {"", false},
      {"a/+", false},
      {"#", false},
      {"a/#", false},
      {"a+b", false},
      {"a#", false},
      {std::string(65'535, 'x'), true},
      {std::string(65'536, 'x'), false},
  };
  for (const auto& [topic, valid] : cases) {
    EXPECT_EQ(is_valid_topic_name(topic), valid) << topic.substr(0, 20);
  }
}

TEST(CodecTopic, Filters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"#", true},      {"+", true},       {"a/#", true},         {"a/+/b", true},
      {"+/+", true},    {"/#", true},      {"+/", true},          {"a//b", true},
      {"$SYS/#", true}, {"$share", true},  {"$shared/g/a", true}, {"a/$share/g/b", true},
      {"", false},      {"a#", false},     {"a/#/b", false},      {"a/b#", false},
      {"#/", false},    {"##", false},     {"a+", false},         {"+a", false},
      {"a/+b", false},  {"a/b+/c", false}, {"++", false},         {std::string(65'536, 'x'), false},
  };
  for (const auto& [filter, valid] : cases) {
    EXPECT_EQ(is_valid_topic_filter(filter), valid) << filter.substr(0, 20);
  }
}

TEST(CodecTopic, SharedSubscriptions) {
  struct Case {
    std::string filter;
    std::optional<SharedSubscription> parsed;
    bool valid_filter;
  };
  const std::vector<Case> cases = {
      {"$share/g/a/b", SharedSubscription{"g", "a/b"}, true},
      {"$share/group-1/#", SharedSubscription{"group-1", "#"}, true},
      {"$share/g/+/x/#", SharedSubscription{"g", "+/x/#"}, true},
      {"$share/g//", SharedSubscription{"g", "/"}, true},
      {"$share/g/$SYS/x", SharedSubscription{"g", "$SYS/x"}, true},
      {"$share/g/", std::nullopt, false},    // no filter
      {"$share/g", std::nullopt, false},     // no '/' after the share name
      {"$share//a", std::nullopt, false},    // empty share name
      {"$share/g+/a", std::nullopt, false},  // wildcard in share name
      {"$share/#/a", std::nullopt, false},
      {"$share/g/a#", std::nullopt, false},  // invalid inner filter
      {"$share/g/a/#/b", std::nullopt, false},
      {"$share/", std::nullopt, false},
      {"a/b", std::nullopt, true},  // ordinary filters
      {"$sharex/g/a", std::nullopt, true},
      {"$share", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(parse_shared_subscription(c.filter), c.parsed);
    EXPECT_EQ(is_valid_topic_filter(c.filter), c.valid_filter);
  }
}

TEST(CodecUtf8, WellFormedWithoutNull) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain ascii longer than one word", true},
      {"\x01\x1F\x7F", true},                           // control characters pass
      {"\xC2\x80", true},                               // U+0080
      {"\xC3\xA4", true},                               // U+00E4
      {"\xE2\x82\xAC", true},                           // U+20AC
      {"\xEF\xBF\xBF", true},                           // U+FFFF, a non-character
      {"\xF0\x9D\x84\x9E", true},                       // U+1D11E
      {"\xF4\x8F\xBF\xBF", true},                       // U+10FFFF
      {"abcdefgh\xE2\x82\xACijklmnop", true},           // multi-byte between ASCII words
      {std::string("\0", 1), false},                    // U+0000
      {std::string("abcdefghij\0klmnopq", 18), false},  // U+0000 inside an ASCII word
      {"\xC0\x80", false},                              // overlong U+0000
      {"\xC1\xBF", false},                              // overlong
      {"\xE0\x80\xAF", false},                          // overlong
      {"\xF0\x8F\xBF\xBF", false},                      // overlong
      {"\xED\xA0\x80", false},                          // surrogate U+D800
      {"\xED\xBF\xBF", false},                          // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},                      // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},              // lone continuation byte
      {"\xE2\x82", false},          // cut short
      {"abcdefgh\xE2\x82", false},  // cut short after a word
      {"\xE2\x28\xA1", false},      // bad continuation
      {"\xFF", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(is_valid_utf8(text), valid);
  }
}

TEST(CodecReasonCodes, MapTo311ConnectReturnCodes) {
  const std::vector<std::pair<ReasonCode, ConnectReturnCode>> cases = {
      {ReasonCode::success, ConnectReturnCode::accepted},
      {ReasonCode::unsupported_protocol_version, ConnectReturnCode::unacceptable_protocol_version},
      {ReasonCode::client_identifier_not_valid, ConnectReturnCode::identifier_rejected},
      {ReasonCode::server_unavailable, ConnectReturnCode::server_unavailable},
      {ReasonCode::server_busy, ConnectReturnCode::server_unavailable},
      {ReasonCode::quota_exceeded, ConnectReturnCode::server_unavailable},
      {ReasonCode::connection_rate_exceeded, ConnectReturnCode::server_unavailable},
      {ReasonCode::unspecified_error, ConnectReturnCode::server_unavailable},
      {ReasonCode::bad_user_name_or_password, ConnectReturnCode::bad_user_name_or_password},
      {ReasonCode::not_authorized, ConnectReturnCode::not_authorized},
      {ReasonCode::banned, ConnectReturnCode::not_authorized},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(to_connect_return_code(code), expected) << reason_code_name(code);
  }
  for (std::uint8_t value = 0; value <= 5; ++value) {
    const auto code = from_connect_return_code(value);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(static_cast<std::uint8_t>(to_connect_return_code(*code)), value);
  }
  EXPECT_EQ(from_connect_return_code(6), std::nullopt);
}

TEST(CodecPayload, CopiesShareOneBuffer) {
  const Payload empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.use_count(), 0u);
  EXPECT_EQ(Payload(std::string_view()).use_count(), 0u);

  Payload original(std::string_view("message"));
  {
    const Payload copy = original;
    EXPECT_EQ(copy.data(), original.data());  // no bytes copied
    EXPECT_EQ(original.use_count(), 2u);
    Payload moved = std::move(original);
    EXPECT_TRUE(original.empty());
    EXPECT_EQ(moved.use_count(), 2u);
    original = moved;
    EXPECT_EQ(original.use_count(), 3u);
  }
  EXPECT_EQ(original.use_count(), 1u);
  EXPECT_EQ(original.view(), "message");
  EXPECT_EQ(original, Payload(std::string_view("message")));  // by content

  // Copies made and dropped on several threads at once leave the count exact.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&original] {
      for (int i = 0; i < 100'000; ++i) {
        Payload copy = original;
        Payload another = copy;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(original.use_count(), 1u);
}

}  // namespace
}  // namespace mqtt::codec
