// The collector's read-only HTTP server on civetweb: GET /metrics, /health,
// /api/status, the status page and its files. It binds exactly the
// configured address, serves from a bounded set of threads with a bounded
// queue, cuts slow clients off, and answers only GET and HEAD. It renders
// from a copy of the live status, never under the host lock.
#pragma once

#include <stdexcept>
#include <string>

#include "collector/http/view.h"

struct mg_context;
struct mg_connection;

namespace collector {

// Names http.listen and why it cannot be served.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpServer {
 public:
  // Listening once it returns; throws HttpError when the address cannot be
  // bound. Logs "http: serving on ADDRESS" with the port it got; made
  // before the lines' threads start (see collector/common/log.h).
  explicit HttpServer(HttpView view);
  // Stops listening and waits for the requests in hand.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "127.0.0.1:8080", the port a 0 picked filled in.
  const std::string& address() const { return address_; }

 private:
  static int handle(mg_connection* connection, void* self);
  int serve(mg_connection* connection);

  HttpView view_;
  mg_context* context_ = nullptr;
  std::string address_;
};

}  // namespace collector
