// A WebSocket echo server for the framing tests: answers the upgrade on /echo with the
// server's own 101 answer and sends every frame back with its opcode. Prints its port.
#include <iostream>
#include <thread>

#include "http/http_server.h"
#include "http/route_table.h"
#include "http/websocket.h"

int main() {
  using namespace tess::http;
  RouteTable routes;
  routes.upgrade("/echo", Access::open, [](Request& r) {
    if (r.header("Sec-WebSocket-Key").empty()) return r.status(400);
    Connection& conn = ws_accept(r);
    while (auto frame = ws_read(conn)) {
      if (frame->opcode == 8) break;
      ws_send(conn, frame->payload, frame->opcode);
    }
  });
  HttpServer server(routes);
  server.bind_and_listen(0, "127.0.0.1");
  std::cout << server.port() << std::endl;
  // Ends when the test closes our standard input.
  std::thread([&server] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.shutdown();
  }).detach();
  server.serve_forever();
  return 0;
}
