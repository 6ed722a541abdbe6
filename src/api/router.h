// The local API router: exact-path matching of static and ":param" segments, groups, middleware,
// and the router's own JSON answers ({"message": ...}) for errors.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/http.h"
#include "errors/errors.h"

namespace varnix::api {

class Router;

// One request on its way through the middleware to a handler.
class Context {
 public:
  Context(Router& router, Request& request, Response& response)
      : router_(router), request_(request), response_(response) {}

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  Response& response() { return response_; }
  Router& router() { return router_; }

  // A ":name" segment of the matched route, empty when absent.
  std::string_view Param(std::string_view name) const;
  // A query parameter, percent-decoded; empty when absent.
  std::string QueryParam(std::string_view name) const;

  void JSON(int status, const nlohmann::json& body);
  void NoContent(int status);
  void Blob(int status, std::string content_type, std::string body);
  // An answer whose body `produce` writes piece by piece while the client listens.
  void Stream(int status, std::string content_type, std::function<void(AnswerStream&)> produce);

  // Values kept with the request for later middleware and handlers.
  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;

 private:
  friend class Router;
  Router& router_;
  Request& request_;
  Response& response_;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::unordered_map<std::string, std::any> values_;
};

using HandlerFunc = std::function<errors::Status(Context&)>;

// Calls the rest of the middleware chain and the handler.
class Next {
 public:
  virtual errors::Status operator()(Context& ctx) const = 0;

 protected:
  ~Next() = default;
};
using Middleware = std::function<errors::Status(Context&, const Next&)>;

class Router;

// Routes under a common prefix.
class Group {
 public:
  Group(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Add(std::string_view method, std::string_view path, HandlerFunc handler);
  void GET(std::string_view path, HandlerFunc h) { Add("GET", path, std::move(h)); }
  void POST(std::string_view path, HandlerFunc h) { Add("POST", path, std::move(h)); }
  void PUT(std::string_view path, HandlerFunc h) { Add("PUT", path, std::move(h)); }
  void PATCH(std::string_view path, HandlerFunc h) { Add("PATCH", path, std::move(h)); }
  void DELETE(std::string_view path, HandlerFunc h) { Add("DELETE", path, std::move(h)); }
  Group SubGroup(std::string_view prefix) const {
    return Group(router_, prefix_ + std::string(prefix));
  }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware runs for every request, outermost first, in the order added.
  void Use(Middleware middleware);
  void Add(std::string_view method, std::string_view path, HandlerFunc handler);
  Group Root() { return Group(*this, ""); }
  Group MakeGroup(std::string prefix) { return Group(*this, std::move(prefix)); }

  // Every route as "METHOD path", the path as registered, sorted.
  std::vector<std::string> Routes() const { return {routes_.begin(), routes_.end()}; }

  // Routes one request and returns the answer; a HEAD answer carries no body.
  Response Dispatch(Request request);
  // Answers an error that reached the router: its own status for an HTTP error, else 500.
  void HandleError(Context& ctx, const errors::Error& err);

 private:
  struct Node;
  struct Match;
  struct Search;
  Match Find(std::string_view method, std::string_view path, Context& ctx) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> middleware_;
  std::set<std::string> routes_;
};

}  // namespace varnix::api
