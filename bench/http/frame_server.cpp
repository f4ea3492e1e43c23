// The HTTP frame with nothing behind it: GET /hello answers a small JSON
// object and every other path 404. Prints "listening on 127.0.0.1:<port>"
// once it accepts connections and runs until it is killed.
//
//   http_frame_server [port [threads]]    port 0 (default) picks a free one;
//                                         threads defaults to one per core.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/object.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "api/http/server.hpp"

namespace asio = boost::asio;
using namespace zarnic::api::http;

int main(int argc, char** argv) {
  try {
    const auto port = static_cast<unsigned short>(argc > 1 ? std::atoi(argv[1]) : 0);
    const unsigned threads =
        argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::max(1u, std::thread::hardware_concurrency());

    auto router = std::make_shared<Router>();
    router->add(boost::beast::http::verb::get, "/hello", [](Request&) -> asio::awaitable<Response> {
      co_return json_response(200, boost::json::object{{"hello", "world"}});
    });

    asio::io_context io(static_cast<int>(threads));
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), port});
    asio::co_spawn(io, serve(acceptor, router), asio::detached);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& worker : workers) worker.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http_frame_server: %s\n", e.what());
    return 1;
  }
}
