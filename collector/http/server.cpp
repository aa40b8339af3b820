#include "collector/http/server.h"

#include <civetweb.h>

#include <cstring>
#include <ctime>
#include <string_view>

#include "collector/common/log.h"
#include "collector/http/api_status.h"
#include "collector/http/health.h"
#include "collector/http/metrics.h"
#include "collector/http/page_assets.h"

namespace collector {
namespace {

// Requests served at once; more wait in a queue of kQueued, and past that
// are refused by the kernel's backlog. A page polls once a second and a
// scraper once in a while: four threads leave room for a few of each.
constexpr const char* kThreads = "4";
constexpr const char* kQueued = "16";
// A client that has not sent its request, or taken its answer, by then is
// cut off.
constexpr const char* kTimeoutMs = "5000";
// Request line and headers together; no request here has a body.
constexpr const char* kMaxRequestBytes = "8192";
// civetweb's feature bit for IPv6 listening sockets.
constexpr unsigned kIpv6Feature = 8;

// On every response, civetweb's own error pages among them: the page's
// script and style are files of its own, so nothing inline runs.
constexpr const char* kSecurityHeaders[][2] = {
    {"X-Content-Type-Options", "nosniff"},
    {"Content-Security-Policy", "default-src 'self'"},
};

struct PageFile {
  const char* path;
  const char* file;
  const char* type;
};

const PageFile kPageFiles[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/app.css", "app.css", "text/css; charset=utf-8"},
    {"/favicon.ico", "favicon.ico", "image/x-icon"},
};

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

std::string security_headers_line() {
  std::string text;
  for (const auto& header : kSecurityHeaders) {
    if (!text.empty()) text += "\r\n";
    text += std::string(header[0]) + ": " + header[1];
  }
  return text;
}

struct Response {
  int status = 200;
  const char* type = kText;
  std::string body;
};

void send(mg_connection* connection, bool head, const Response& response) {
  mg_response_header_start(connection, response.status);
  mg_response_header_add(connection, "Content-Type", response.type, -1);
  mg_response_header_add(connection, "Content-Length", std::to_string(response.body.size()).c_str(),
                         -1);
  mg_response_header_add(connection, "Cache-Control", "no-store", -1);
  for (const auto& header : kSecurityHeaders) {
    mg_response_header_add(connection, header[0], header[1], -1);
  }
  if (response.status == 405) mg_response_header_add(connection, "Allow", "GET, HEAD", -1);
  mg_response_header_send(connection);
  if (!head) mg_write(connection, response.body.data(), response.body.size());
}

Response page_file(std::string_view path) {
  for (const PageFile& page : kPageFiles) {
    if (path == page.path) return {200, page.type, std::string(page_asset(page.file))};
  }
  return {404, kText, "not found\n"};
}

bool is_ipv6(const std::string& host) { return host.find(':') != std::string::npos; }

}  // namespace

RenderTime RenderTime::now() {
  return {std::chrono::steady_clock::now(), static_cast<std::int64_t>(std::time(nullptr))};
}

HttpServer::HttpServer(HttpView view) : view_(std::move(view)) {
  const std::string listen = view_.config.listen();
  if (is_ipv6(view_.config.host) && mg_check_feature(kIpv6Feature) == 0) {
    throw HttpError("http.listen: " + listen +
                    ": the HTTP server's library was built without IPv6; give an IPv4 address");
  }
  const std::string headers = security_headers_line();
  // No document_root: civetweb serves no file of the file system.
  const char* options[] = {"listening_ports",
                           listen.c_str(),
                           "num_threads",
                           kThreads,
                           "connection_queue",
                           kQueued,
                           "request_timeout_ms",
                           kTimeoutMs,
                           "max_request_size",
                           kMaxRequestBytes,
                           "enable_keep_alive",
                           "no",
                           "additional_header",
                           headers.c_str(),
                           nullptr};
  mg_callbacks callbacks{};
  context_ = mg_start(&callbacks, this, options);
  if (context_ == nullptr) {
    throw HttpError("http.listen: cannot listen on " + listen +
                    ": the address is in use or not this host's");
  }
  mg_set_request_handler(context_, "/", &HttpServer::handle, this);
  mg_server_port port{};
  const int port_number = mg_get_server_ports(context_, 1, &port) == 1 ? port.port : 0;
  HttpConfig bound = view_.config;
  bound.port = port_number;
  address_ = bound.listen();
  log_line("http: serving on " + address_);
}

HttpServer::~HttpServer() {
  if (context_ != nullptr) mg_stop(context_);
}

int HttpServer::handle(mg_connection* connection, void* self) {
  return static_cast<HttpServer*>(self)->serve(connection);
}

int HttpServer::serve(mg_connection* connection) {
  const mg_request_info* request = mg_get_request_info(connection);
  const std::string_view method = request->request_method;
  const bool head = method == "HEAD";
  if (method != "GET" && !head) {
    send(connection, false, {405, kText, "only GET and HEAD\n"});
    return 405;
  }
  const std::string_view path = request->local_uri;
  Response response;
  if (path == "/metrics") {
    response = {200, kMetricsType, render_metrics(view_.live.copy(), view_, RenderTime::now())};
  } else if (path == "/health") {
    const Health health = judge_health(view_.live.copy(), view_, RenderTime::now());
    response = {health.ok() ? 200 : 503, kJson, health_json(health)};
  } else if (path == "/api/status") {
    response = {200, kJson, render_api_status(view_.live.copy(), view_, RenderTime::now())};
  } else {
    response = page_file(path);
  }
  send(connection, head, response);
  return response.status;
}

}  // namespace collector
