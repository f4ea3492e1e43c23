// The HTTP server on real sockets: a small route table served on a loopback
// port, driven by raw TCP (for exact bytes, keep-alive and pipelining) and by
// curl.
#include "api/http/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/http/json_body.hpp"
#include "api/http/query.hpp"
#include "error.hpp"

namespace zarnic::api::http {

struct EchoRequest {
  std::string name;
  std::vector<std::string> tags;
};

template <>
struct JsonShape<EchoRequest> {
  static EchoRequest read(ObjectReader& body) {
    return {.name = body.required<std::string>("name"), .tags = body.required<std::vector<std::string>>("tags")};
  }
};

struct SearchQuery {
  std::string user_id;
};

template <>
struct QueryShape<SearchQuery> {
  static SearchQuery read(QueryReader& query) { return {.user_id = query.required<std::string>("user_id")}; }
};

namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using beast_http::verb;
using namespace std::chrono_literals;

std::shared_ptr<const Router> test_routes() {
  auto router = std::make_shared<Router>();
  router->add(verb::get, "/hello",
              [](Request&) -> awaitable<Response> { co_return json_response(200, boost::json::object{{"hello", "world"}}); });
  router->add(verb::post, "/echo", [](Request& request) -> awaitable<Response> {
    auto body = co_await json_body<EchoRequest>(request);
    if (!body) co_return body.error();
    co_return json_response(200, boost::json::object{{"name_bytes", body->name.size()}, {"tags", body->tags.size()}});
  });
  router->add(verb::get, "/items/:id", [](Request& request) -> awaitable<Response> {
    auto id = path_param(request, "id");
    if (!id) co_return id.error();
    co_return json_response(200, boost::json::object{{"id", *id}});
  });
  router->add(verb::get, "/search", [](Request& request) -> awaitable<Response> {
    auto search = query<SearchQuery>(request);
    if (!search) co_return search.error();
    co_return json_response(200, boost::json::object{{"user_id", search->user_id}});
  });
  router->add(verb::get, "/fail", [](Request&) -> awaitable<Response> {
    co_return error_response(Error::conflict("exchange already has a response"));
  });
  router->add(verb::get, "/throw", [](Request&) -> awaitable<Response> {
    throw std::runtime_error("boom");
    co_return empty_response(200);
  });
  // Answers without looking at the body it was sent.
  router->add(verb::post, "/ignore", [](Request&) -> awaitable<Response> { co_return text_response(200, "ignored"); });
  return router;
}

// `serve` on 127.0.0.1 with an ephemeral port, run by two threads.
class TestServer {
 public:
  explicit TestServer(ServerSettings settings = {}) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(acceptor_, test_routes(), settings), asio::detached);
    for (auto& thread : threads_) thread = std::thread([this] { io_.run(); });
  }

  ~TestServer() {
    asio::post(io_, [this] {
      acceptor_.close();
      io_.stop();
    });
    for (auto& thread : threads_) thread.join();
  }

  unsigned short port() const { return port_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread threads_[2];
};

// A blocking client whose reads give up after ten seconds, so that a server
// that never answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(unsigned short port) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

  beast_http::response<beast_http::string_body> read(bool to_head = false) {
    beast_http::response_parser<beast_http::string_body> parser;
    parser.skip(to_head);
    parser.body_limit(boost::none);
    beast_http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Everything until the server closes the connection.
  std::string read_to_end() {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    char chunk[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(asio::buffer(chunk), ec);
      all.append(chunk, n);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return all;
      if (ec) throw boost::system::system_error(ec, "read_to_end");
    }
  }

  // True when the server ends the connection (anything it still sends is
  // dropped); false when the read limit passes first.
  bool closed_by_server() {
    try {
      read_to_end();
      return true;
    } catch (const boost::system::system_error&) {
      return false;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_{io_};
  boost::beast::flat_buffer buffer_;
};

std::string head_of(const std::string& status_line, const std::string& content_type, std::size_t length,
                    const std::string& extra = "") {
  return status_line + "\r\n" + (content_type.empty() ? "" : "Content-Type: " + content_type + "\r\n") + extra +
         "Connection: close\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string exact(const std::string& status_line, const std::string& content_type, const std::string& body,
                  const std::string& extra = "") {
  return head_of(status_line, content_type, body.size(), extra) + body;
}

const std::string text = "text/plain; charset=utf-8";
const std::string json = "application/json";

std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& method, const std::string& target) {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
}

TEST(HttpServer, AnswersEveryRejectionByteForByte) {
  TestServer server;
  const std::string json_type = "Content-Type: application/json\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {get("GET", "/nowhere"), exact("HTTP/1.1 404 Not Found", text, "")},
      {get("DELETE", "/hello"), exact("HTTP/1.1 405 Method Not Allowed", text, "", "Allow: GET,HEAD\r\n")},
      {post("/echo", "", R"({"name":"n","tags":[]})"),
       exact("HTTP/1.1 415 Unsupported Media Type", text, "Expected request with `Content-Type: application/json`")},
      {post("/echo", "Content-Type: text/plain\r\n", "{}"),
       exact("HTTP/1.1 415 Unsupported Media Type", text, "Expected request with `Content-Type: application/json`")},
      {post("/echo", json_type, R"({"name": x})"),
       exact("HTTP/1.1 400 Bad Request", text, "Failed to parse the request body as JSON: syntax error at line 1 column 10")},
      {post("/echo", json_type, R"({"tags":[]})"),
       exact("HTTP/1.1 422 Unprocessable Entity", text,
             "Failed to deserialize the JSON body into the target type: missing field `name`")},
      {post("/echo", "Content-Type: application/json; charset=utf-8\r\n", R"({"name":5,"tags":[]})"),
       exact("HTTP/1.1 422 Unprocessable Entity", text,
             "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string "
             "for field `name`")},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 2097153\r\n\r\n",
       exact("HTTP/1.1 413 Payload Too Large", text, "Failed to buffer the request body: length limit exceeded")},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       exact("HTTP/1.1 400 Bad Request", text, "Failed to buffer the request body: bad chunk")},
      {get("GET", "/items/%FF"), exact("HTTP/1.1 400 Bad Request", text, "Invalid URL: path parameter `id` is not valid UTF-8")},
      {get("GET", "/search?userid=1"),
       exact("HTTP/1.1 400 Bad Request", text, "Failed to deserialize query string: missing field `user_id`")},
      {get("GET", "/fail"), exact("HTTP/1.1 409 Conflict", json, R"({"error":"exchange already has a response"})")},
      {get("GET", "/throw"), exact("HTTP/1.1 500 Internal Server Error", json, R"({"error":"internal error"})")},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
       exact("HTTP/1.1 431 Request Header Fields Too Large", text, "")},
      {"NOT AN HTTP REQUEST\r\n\r\n", exact("HTTP/1.1 400 Bad Request", text, "")},
  };
  for (const auto& [request, response] : cases) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    Client client(server.port());
    client.send(request);
    EXPECT_EQ(client.read_to_end(), response);
  }
}

TEST(HttpServer, KeepsConnectionAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer server;
  const std::string echo_body = R"({"name":"n","tags":["t"]})";
  const std::vector<std::string> requests = {
      "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /items/a%20b HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(echo_body.size()) + "\r\n\r\n" + echo_body,
      "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /search?user_id=u+1%21 HTTP/1.1\r\nHost: t\r\n\r\n",
  };
  const std::vector<std::pair<unsigned, std::string>> expected = {
      {200, R"({"hello":"world"})"},
      {200, R"({"id":"a b"})"},
      {200, R"({"name_bytes":1,"tags":1})"},
      {500, R"({"error":"internal error"})"},
      {200, R"({"user_id":"u 1!"})"},
  };

  Client one_by_one(server.port());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    one_by_one.send(requests[i]);
    auto response = one_by_one.read();
    EXPECT_EQ(response.result_int(), expected[i].first);
    EXPECT_EQ(response.body(), expected[i].second);
    EXPECT_TRUE(response.keep_alive());
  }

  std::string all;
  for (const std::string& request : requests) all += request;
  Client pipelined(server.port());
  pipelined.send(all);
  for (const auto& [status, body] : expected) {
    auto response = pipelined.read();
    EXPECT_EQ(response.result_int(), status);
    EXPECT_EQ(response.body(), body);
  }
}

TEST(HttpServer, AnswersHeadWithTheGetHeadersAndNoBody) {
  TestServer server;
  Client client(server.port());
  client.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = client.read(true);
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[beast_http::field::content_type], "application/json");
  EXPECT_EQ(head[beast_http::field::content_length], "17");
  EXPECT_EQ(head.body(), "");
  // Had the HEAD answer carried a body, this read would see it instead.
  auto get = client.read();
  EXPECT_EQ(get.body(), R"({"hello":"world"})");
}

TEST(HttpServer, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server;
  Client closing(server.port());
  closing.send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(closing.read_to_end(),
            "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"hello\":\"world\"}");

  Client keeping(server.port());
  keeping.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /items/x HTTP/1.0\r\n\r\n");
  EXPECT_EQ(keeping.read().body(), R"({"hello":"world"})");
  EXPECT_EQ(keeping.read().body(), R"({"id":"x"})");
  EXPECT_TRUE(keeping.closed_by_server());
}

TEST(HttpServer, NeverReadsAnUnreadBodyAsTheNextRequest) {
  TestServer server;
  // A small unread body is skipped and the connection carries on, even when
  // the body looks like a request itself.
  {
    const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    Client client(server.port());
    client.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(smuggled.size()) +
                "\r\n\r\n" + smuggled + "GET /items/next HTTP/1.1\r\nHost: t\r\n\r\n");
    auto ignored = client.read();
    EXPECT_EQ(ignored.body(), "ignored");
    EXPECT_TRUE(ignored.keep_alive());
    EXPECT_EQ(client.read().body(), R"({"id":"next"})");
  }
  // A large or chunked unread body ends the connection after the response.
  const std::vector<std::string> closing = {
      "POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 102400\r\n\r\n" + std::string(102400, 'G'),
      "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nGET\r\n0\r\n\r\n",
  };
  for (const std::string& request : closing) {
    Client client(server.port());
    client.send(request + "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    auto ignored = client.read();
    EXPECT_EQ(ignored.body(), "ignored");
    EXPECT_FALSE(ignored.keep_alive());
    EXPECT_EQ(client.read_to_end(), "");
  }
}

TEST(HttpServer, ClosesConnectionsThatStallAfterTheTimeout) {
  ServerSettings settings;
  settings.header_timeout = 200ms;
  settings.body_timeout = 200ms;
  settings.linger_timeout = 200ms;
  TestServer server(settings);

  {
    SCOPED_TRACE("sends nothing");
    Client client(server.port());
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("idle after a response");
    Client client(server.port());
    client.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(client.read().result_int(), 200u);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    // The time-out counts from the last response, however long the
    // connection has been busy before.
    SCOPED_TRACE("idle after being busy for longer than the time-out");
    Client client(server.port());
    for (int i = 0; i < 10; ++i) {
      client.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(client.read().result_int(), 200u);
      std::this_thread::sleep_for(40ms);
    }
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("sends only part of the body");
    Client client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n{}");
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    SCOPED_TRACE("dribbles the header");
    Client client(server.port());
    client.send("GET /hello HTTP/1.1\r\n");
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      std::this_thread::sleep_for(25ms);
      try {
        client.send("X-Slow: 1\r\n");
      } catch (const boost::system::system_error&) {
        closed = true;
      }
    }
    EXPECT_TRUE(closed || client.closed_by_server());
  }
}

// curl, as a real third-party client, sending bodies around the size limit;
// for bodies this large it asks for "100 Continue" first.
class HttpServerCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system("command -v curl > /dev/null 2>&1"), 0) << "curl is needed for this test";
  }

  static std::string write_body(std::size_t size) {
    const std::string prefix = R"({"name":")";
    const std::string suffix = R"(","tags":[]})";
    const auto path = std::filesystem::temp_directory_path() /
                      ("zarnic_http_body_" + std::to_string(::getpid()) + "_" + std::to_string(size) + ".json");
    std::ofstream(path, std::ios::binary) << prefix << std::string(size - prefix.size() - suffix.size(), 'x')
                                          << suffix;
    return path.string();
  }

  // The status line and body curl received.
  static std::string curl(unsigned short port, const std::string& file, const std::string& extra) {
    const std::string command = "curl -s -S -H 'Content-Type: application/json' " + extra + " --data-binary @" + file +
                                " -w ' %{http_code}' http://127.0.0.1:" + std::to_string(port) + "/echo";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, n);
    ::pclose(pipe);
    return output;
  }
};

TEST_F(HttpServerCurl, AcceptsTwoMebibytesAndRefusesOneByteMore) {
  TestServer server;
  const std::size_t limit = 2 * 1024 * 1024;
  const std::string at_limit = write_body(limit);
  const std::string over_limit = write_body(limit + 1);
  const std::string too_large = "Failed to buffer the request body: length limit exceeded 413";

  EXPECT_EQ(curl(server.port(), at_limit, ""), R"({"name_bytes":2097131,"tags":0} 200)");
  EXPECT_EQ(curl(server.port(), over_limit, ""), too_large);
  EXPECT_EQ(curl(server.port(), over_limit, "-H 'Transfer-Encoding: chunked'"), too_large);
  std::filesystem::remove(at_limit);
  std::filesystem::remove(over_limit);
}

}  // namespace
}  // namespace zarnic::api::http
