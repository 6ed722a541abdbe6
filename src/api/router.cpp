/*
 * Keeps the routes in a tree with one level per path segment and answers requests from it. Add
 * walks the tree and creates missing nodes. Dispatch lets Find look up the path and fill the
 * Context's parameters, then runs the middleware with the found handler, or a 404 or 405 one, at
 * its end. Handlers write the Response through the Context or return an error, which HandleError
 * turns into JSON unless an answer was already written. Nothing here locks, so Use and Add must
 * not overlap with a Dispatch.
 */
#include "api/router.h"

namespace varnix::api {
namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.starts_with('/')) path.remove_prefix(1);
  // The part after the last slash is pushed before the loop ends, so a trailing slash gives an
  // empty last segment, and "/a" and "/a/" are different routes.
  for (;;) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape is kept as it is.
std::string Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: in "%4" the percent sign is copied, while "%41" gives
    // 4 * 16 + 1 = 65, an "A", and its two digits are skipped.
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace

struct Router::Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::map<std::string, HandlerFunc, std::less<>> handlers;
};

struct Router::Match {
  const HandlerFunc* handler = nullptr;
  bool path_found = false;  // some route has this path, maybe for other methods
};

namespace {

// Runs the middleware from `index` on, then the handler.
class Chain final : public Next {
 public:
  Chain(const std::vector<Middleware>& middleware, size_t index, const HandlerFunc& handler)
      : middleware_(middleware), index_(index), handler_(handler) {}
  errors::Status operator()(Context& ctx) const override {
    if (index_ == middleware_.size()) return handler_(ctx);
    // The Next passed here is a temporary that ends with this call, so a middleware must not keep
    // it. With two middlewares the index runs 0, 1, 2, and at 2 the handler is called; a
    // middleware that does not call its Next ends the chain there.
    return middleware_[index_](ctx, Chain(middleware_, index_ + 1, handler_));
  }

 private:
  const std::vector<Middleware>& middleware_;
  size_t index_;
  const HandlerFunc& handler_;
};

const HandlerFunc kNotFound = [](Context&) -> errors::Status {
  return std::unexpected(errors::Error::Http(404, "Not Found"));
};
const HandlerFunc kMethodNotAllowed = [](Context&) -> errors::Status {
  return std::unexpected(errors::Error::Http(405, "Method Not Allowed"));
};

}  // namespace

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string Context::QueryParam(std::string_view name) const {
  std::string_view query = request_.Query();
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Names are decoded before the comparison, so "b+c=2" is found as "b c". The first match wins,
    // and a name without "=" gives an empty string, just as an absent one does.
    if (Unescape(pair.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : Unescape(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

void Context::JSON(int status, const nlohmann::json& body) {
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the answer.
  Blob(status, "application/json",
       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Context::NoContent(int status) {
  response_.status = status;
  response_.body.clear();
  response_.written = true;
}

void Context::Blob(int status, std::string content_type, std::string body) {
  response_.status = status;
  response_.headers.emplace_back("Content-Type", std::move(content_type));
  response_.body = std::move(body);
  response_.written = true;
}

void Context::Stream(int status, std::string content_type,
                     std::function<void(AnswerStream&)> produce) {
  // Blob marks the response as written although `produce` has not run yet, so HandleError leaves a
  // streamed answer alone.
  Blob(status, std::move(content_type), {});
  response_.stream = std::move(produce);
}

const std::any* Context::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

void Group::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  router_.Add(method, prefix_ + std::string(path), std::move(handler));
}

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
}

void Router::Add(std::string_view method, std::string_view path, HandlerFunc handler) {
  Node* node = root_.get();
  for (auto segment : Segments(path)) {
    if (segment.starts_with(':')) {
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = segment.substr(1);
      }
      node = node->param.get();
      continue;
    }
    auto& child = node->statics[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  node->handlers[std::string(method)] = std::move(handler);
  routes_.insert(std::string(method) + " " + std::string(path));
}

// Depth-first over the segments, static children before the parameter; the first node that has
// the method wins.
struct Router::Search {
  std::string_view method;
  const std::vector<std::string_view>& segments;
  Context& ctx;
  Match& match;

  const HandlerFunc* operator()(const Node& node, size_t i) const {
    if (i == segments.size()) {
      // A node without handlers is only a step towards longer paths, so ending here counts as not
      // found and not as a wrong method.
      if (node.handlers.empty()) return nullptr;
      match.path_found = true;
      auto it = node.handlers.find(method);
      // A missing method does not end the search: with GET "/a/:id" and POST "/a/x", a GET of
      // "/a/x" reaches the static node first, finds no GET there and goes on to the parameter,
      // with id "x".
      return it == node.handlers.end() ? nullptr : &it->second;
    }
    if (auto it = node.statics.find(segments[i]); it != node.statics.end()) {
      if (auto* found = (*this)(*it->second, i + 1)) return found;
    }
    // An empty segment never fills a parameter, so "/a/" does not match "/a/:id".
    if (node.param && !segments[i].empty()) {
      // Decoding comes after the split, so "a%2Fb" stays one segment and arrives as "a/b". The
      // entry is popped again when nothing below matches, or the failed branch would leave its
      // parameters in the Context.
      ctx.params_.emplace_back(node.param_name, Unescape(segments[i], false));
      if (auto* found = (*this)(*node.param, i + 1)) return found;
      ctx.params_.pop_back();
    }
    return nullptr;
  }
};

Router::Match Router::Find(std::string_view method, std::string_view path, Context& ctx) const {
  auto segments = Segments(path);
  Match match;
  match.handler = Search{method, segments, ctx, match}(*root_, 0);
  return match;
}

Response Router::Dispatch(Request request) {
  Response response;
  Context ctx(*this, request, response);
  auto match = Find(request.method, request.Path(), ctx);
  // The fallbacks are handlers too, so the middleware also runs for unknown paths and methods.
  const HandlerFunc& handler =
      match.handler ? *match.handler : (match.path_found ? kMethodNotAllowed : kNotFound);
  if (auto status = Chain(middleware_, 0, handler)(ctx); !status) HandleError(ctx, status.error());
  if (request.method == "HEAD") response.body.clear();
  return response;
}

void Router::HandleError(Context& ctx, const errors::Error& err) {
  if (ctx.response().written) return;
  if (auto status = err.HttpStatus()) {
    ctx.JSON(*status, {{"message", err.HttpMessage()}});
  } else {
    // The text of an error without an HTTP status is kept out of the answer.
    ctx.JSON(500, {{"message", "Internal Server Error"}});
  }
}

}  // namespace varnix::api
