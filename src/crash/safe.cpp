/*
 * Builds crash events, completes them and hands them to a transport. A Hub's capture methods shape
 * the payload and pass it to CaptureEvent, which copies the client and scope under the hub's mutex
 * and lets Client::Capture add the common fields and send. Until InitSentry binds a client to the
 * current hub, its reports are dropped, though breadcrumbs and the user are already collected. The
 * shorthands at the end act on that process-wide hub.
 */
#include "crash/safe.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "crash/system_info.h"
#include "http/client.h"
#include "settings/settings.h"

namespace varnix::crash {
namespace {

// Keeps the fraction: 1500 ms after the epoch gives 1.5.
double EpochSeconds(std::chrono::system_clock::time_point time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

nlohmann::json BreadcrumbJson(const Breadcrumb& b) {
  return {{"type", "default"}, {"category", b.category},
          {"level", b.level},  {"message", b.message},
          {"data", b.data},    {"timestamp", EpochSeconds(b.timestamp)}};
}

// The stack an error carries, from the outermost wrapper that has one.
const errors::Stack* StackOf(const errors::Error& err) {
  for (const errors::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->StackTrace() != nullptr) return e->StackTrace();
  }
  return nullptr;
}

crash::Event ExceptionEvent(std::string level, std::string type, std::string value,
                            const errors::Stack& stack) {
  crash::Event event;
  // The additional braces inside "values" make it a list holding one exception object.
  event.payload = {{"level", std::move(level)},
                   {"exception",
                    {{"values",
                      {{{"type", std::move(type)},
                        {"value", std::move(value)},
                        {"stacktrace", crash::StacktraceJson(stack)}}}}}}};
  return event;
}

// Null means that reporting is off, either without a DSN or with one that does not parse.
// `transport` is a factory called only once the DSN is valid, so no HTTP client is built for
// nothing.
std::shared_ptr<Client> MakeClient(
    std::string_view component,
    const std::function<std::unique_ptr<crash::Transport>(const crash::Dsn&)>& transport) {
  const auto& dsn_text = settings::Current().sentry_dsn;
  if (dsn_text.empty()) return nullptr;
  auto dsn = crash::Dsn::Parse(dsn_text);
  if (!dsn) {
    spdlog::error("sentry.Init: {}", dsn.error());
    return nullptr;
  }
  return std::make_shared<Client>(*dsn, std::string(component), transport(*dsn));
}

}  // namespace

Client::Client(crash::Dsn dsn, std::string component, std::unique_ptr<crash::Transport> transport)
    : dsn_(std::move(dsn)), component_(std::move(component)), transport_(std::move(transport)) {}

// Works on an empty payload too, since indexing a null JSON value turns it into an object. An id
// or level set by the caller is kept, so a panic stays "fatal"; the timestamp, platform, release
// and sdk are overwritten.
errors::Result<std::string> Client::Capture(crash::Event event, const Scope& scope) {
  const auto& s = settings::Current();
  auto& p = event.payload;
  if (!p.contains("event_id")) p["event_id"] = crash::NewEventId();
  p["timestamp"] = EpochSeconds(std::chrono::system_clock::now());
  p["platform"] = "native";
  if (!p.contains("level")) p["level"] = "error";
  // Version "1.2" with build "34" gives "1.2.34".
  p["release"] = s.version + "." + s.build_number;
  p["tags"]["component"] = component_;
  p["tags"]["app"] = s.product_name;
  p["sdk"] = {{"name", "varnix.native"}, {"version", s.version}};
  if (!scope.user_email.empty()) p["user"] = {{"email", scope.user_email}};
  if (!scope.breadcrumbs.empty()) {
    auto values = nlohmann::json::array();
    for (const auto& b : scope.breadcrumbs) values.push_back(BreadcrumbJson(*b));
    p["breadcrumbs"] = {{"values", values}};
  }
  if (!scope.request.is_null()) p["request"] = scope.request;
  AddContextInfo(event);
  // The id has to be read before the event is moved into the transport.
  auto id = event.Id();
  if (auto sent = transport_->Send(std::move(event)); !sent) return std::unexpected(sent.error());
  return id;
}

// The clone shares the client and the breadcrumb objects but has its own list, so later additions
// on one side do not show on the other. Its scope is set without its lock because no other thread
// can know it yet.
std::shared_ptr<Hub> Hub::Clone() const {
  std::lock_guard lock(mutex_);
  auto clone = std::make_shared<Hub>(client_);
  clone->scope_ = scope_;
  return clone;
}

void Hub::BindClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(mutex_);
  client_ = std::move(client);
}

std::shared_ptr<Client> Hub::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

void Hub::AddBreadcrumb(Breadcrumb breadcrumb) {
  // Allocated before the lock is taken, to hold the mutex only briefly. The 31st breadcrumb pushes
  // out the oldest, which lives on in any clone that still lists it.
  auto shared = std::make_shared<const Breadcrumb>(std::move(breadcrumb));
  std::lock_guard lock(mutex_);
  scope_.breadcrumbs.push_back(std::move(shared));
  while (scope_.breadcrumbs.size() > kMaxBreadcrumbs) scope_.breadcrumbs.pop_front();
}

void Hub::SetUserEmail(std::string email) {
  std::lock_guard lock(mutex_);
  scope_.user_email = std::move(email);
}

void Hub::SetRequest(nlohmann::json request) {
  std::lock_guard lock(mutex_);
  scope_.request = std::move(request);
}

Scope Hub::CurrentScope() const {
  std::lock_guard lock(mutex_);
  return scope_;
}

// Sending happens outside the lock, so a slow transport does not block threads that add
// breadcrumbs. The copied pointer keeps the client alive if BindClient replaces it meanwhile. A
// failed send returns an empty id, just as a missing client does.
std::string Hub::CaptureEvent(crash::Event event) {
  std::shared_ptr<Client> client;
  Scope scope;
  {
    std::lock_guard lock(mutex_);
    if (!client_) return {};
    client = client_;
    scope = scope_;
  }
  auto id = client->Capture(std::move(event), scope);
  return id ? *id : std::string();
}

std::string Hub::CaptureMessage(std::string_view message) {
  crash::Event event;
  event.payload = {
      {"level", "info"},
      {"message", {{"formatted", message}}},
      {"threads",
       {{"values",
         {{{"current", true}, {"stacktrace", crash::StacktraceJson(errors::Stack::Capture())}}}}}}};
  return CaptureEvent(std::move(event));
}

// An error without a stack of its own is reported with the stack of this call.
std::string Hub::CaptureError(const errors::Error& err) {
  const auto* stack = StackOf(err);
  return CaptureEvent(
      ExceptionEvent("error", "error", err.Text(), stack ? *stack : errors::Stack::Capture()));
}

std::string Hub::CapturePanic(std::string_view what, const errors::Stack& stack) {
  return CaptureEvent(ExceptionEvent("fatal", "panic", std::string(what), stack));
}

// Waits on its own reference to the client, without the hub's mutex. With no client there is
// nothing to wait for, which counts as success.
bool Hub::Flush(std::chrono::milliseconds timeout) {
  auto bound = client();
  return bound ? bound->Flush(timeout) : true;
}

Hub& CurrentHub() {
  // Never destroyed: reports may still be made while the process exits.
  static auto* hub = new Hub();
  return *hub;
}

// A later call replaces the client of the current hub, even with null when the DSN is bad; hubs
// cloned earlier keep the client they had.
void InitSentry(std::string_view component) {
  auto client = MakeClient(component, [](const crash::Dsn& dsn) {
    return std::make_unique<crash::AsyncTransport>(dsn, http::BuildRestClient());
  });
  CurrentHub().BindClient(std::move(client));
}

// A null result is remembered as well, so settings changed after the first call have no effect
// here. The pointer is never freed, which keeps it usable during exit. This client is not bound to
// any hub here.
std::shared_ptr<Client> GetSyncSentry(std::string_view component) {
  static std::once_flag once;
  static std::shared_ptr<Client>* client = nullptr;
  std::call_once(once, [&] {
    client = new std::shared_ptr<Client>(MakeClient(component, [](const crash::Dsn& dsn) {
      return std::make_unique<crash::SyncTransport>(dsn, http::BuildRestClient());
    }));
  });
  return *client;
}

// Replaces just these two entries; other contexts already in the event stay.
void AddContextInfo(crash::Event& event) {
  event.payload["contexts"]["os"] = CurrentOsContext();
  event.payload["contexts"]["device"] = CurrentDeviceContext();
}

// The catch blocks must sit inside the thread, because an exception leaving a thread's function
// ends the process. The thread is detached and cannot be joined, so `task` has to own whatever it
// uses. The reported stack is that of the catch block, as the throwing frames are already unwound.
void StartGuarded(std::function<void()> task) {
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      spdlog::error("background task failed: {}", e.what());
      CurrentHub().CapturePanic(e.what(), errors::Stack::Capture());
    } catch (...) {
      spdlog::error("background task failed");
      CurrentHub().CapturePanic("unknown panic", errors::Stack::Capture());
    }
  }).detach();
}

void panicHandler(const std::string& output) {
  crash::Event event;
  event.payload = {{"level", "fatal"}, {"message", {{"formatted", "Panic handler capture event"}}}};
  event.attachments.push_back({"output.log", "text/plain", output});
  CurrentHub().CaptureEvent(std::move(event));
  // Gives a transport that sends in the background up to ten seconds to deliver before the caller
  // goes on.
  CurrentHub().Flush(std::chrono::seconds(10));
}

bool Flush(std::chrono::milliseconds timeout) {
  return CurrentHub().Flush(timeout);
}
void AddBreadcrumb(Breadcrumb breadcrumb) {
  CurrentHub().AddBreadcrumb(std::move(breadcrumb));
}
// Returns copies, so the result stays valid when the hub later drops its oldest entries.
std::vector<Breadcrumb> CurrentBreadcrumbs() {
  auto scope = CurrentHub().CurrentScope();
  std::vector<Breadcrumb> breadcrumbs;
  for (const auto& b : scope.breadcrumbs) breadcrumbs.push_back(*b);
  return breadcrumbs;
}
void SetUserEmail(std::string email) {
  CurrentHub().SetUserEmail(std::move(email));
}
std::string CurrentUserEmail() {
  return CurrentHub().CurrentScope().user_email;
}
void CaptureError(const errors::Error& err) {
  CurrentHub().CaptureError(err);
}
void CapturePanic(std::string_view what, const errors::Stack& stack) {
  CurrentHub().CapturePanic(what, stack);
}

}  // namespace varnix::crash
