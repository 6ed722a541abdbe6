// POST "/api/report/sentry" and POST "/api/report/saveTo".
#include <spdlog/spdlog.h>

#include "api/backend.h"
#include "api/envelope.h"
#include "core/must_invoke.h"
#include "crash/safe.h"
#include "report/report.h"
#include "window/app_service.h"

namespace varnix::report {
namespace {

using std::chrono::seconds;

struct SentryReportBody {
  std::string message;
  std::string id;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(SentryReportBody, message, id)

struct SaveZipData {
  std::string FileName;
  std::string Password;
  std::string DevhostPath;  // development builds only: the dev host's answer to its dialog
};
void from_json(const nlohmann::json& j, SaveZipData& data) {
  if (j.contains("fileName")) j.at("fileName").get_to(data.FileName);
  if (j.contains("password")) j.at("password").get_to(data.Password);
#if VARNIX_DEVHOST_PATHS
  if (j.contains("path")) j.at("path").get_to(data.DevhostPath);
#endif
}

void AnswerError(api::Context& ctx, const std::string& text) {
  ctx.JSON(500, {{"error", text}});
}

// Sends the report as one message event with every member attached; the event's id, or empty
// when the crash-report client dropped it.
std::string SendReport(const Report& report, const SentryReportBody& body) {
  auto hub = crash::CurrentHub().Clone();  // a private scope
  hub->BindClient(crash::GetSyncSentry("app"));
  crash::Event event;
  event.payload = {{"level", "info"},
                   {"message", {{"formatted", body.message}}},
                   {"tags", {{"frontend_event", body.id}}}};
  for (const auto& [name, content] : report) {
    event.attachments.push_back({name, "text/plain", content});
  }
  spdlog::info("start report");
  auto id = hub->CaptureEvent(std::move(event));
  spdlog::info("report event id: {}", id);
  return id;
}

// Whether a file was written: false when the user cancelled the save dialog.
errors::Result<bool> saveReportZip(Registry& registry, const SaveZipData& data) {
  auto app = registry.Invoke<window::AppService>();
  if (!app) return std::unexpected(errors::Trace(app.error()));
  auto path = (*app)->SaveFileDialog(
      {.title = "Save report", .file_name = data.FileName, .devhost_path = data.DevhostPath});
  if (path.empty()) return false;
  auto report = GenerateReports();
  if (!report) return std::unexpected(errors::Trace(report.error()));
  if (auto written = WriteReportZip(*report, path, data.Password); !written) {
    return std::unexpected(written.error());
  }
  return true;
}

}  // namespace

void reportHandler(Registry& registry) {
  auto group = MustInvoke<api::Backend>(registry)->router.MakeGroup("/api/report");
  group.POST("/sentry", [](api::Context& ctx) -> errors::Status {
    auto body = api::ParseBody<SentryReportBody>(ctx);
    if (!body) body = SentryReportBody{.message = "user manual trigger state report"};
    auto report = GenerateReports();
    if (!report) {
      AnswerError(ctx, report.error().Text());
      return {};
    }
    auto id = SendReport(*report, *body);
    if (!crash::Flush(seconds(60))) {
      AnswerError(ctx, "event not flushed");
      return {};
    }
    ctx.JSON(200, {{"eventId", id.empty() ? nlohmann::json() : nlohmann::json(id)}});
    return {};
  });
  // The registry outlives the router it holds.
  group.POST("/saveTo", [&registry](api::Context& ctx) -> errors::Status {
    auto data = api::ParseBody<SaveZipData>(ctx);
    if (!data) return std::unexpected(data.error());
    auto saved = saveReportZip(registry, *data);
    if (!saved) {
      spdlog::error("save report: {}", saved.error());
      AnswerError(ctx, saved.error().Text());
      return {};
    }
    // A cancelled dialog is no failure, but the page must not claim a file was written.
    if (!*saved) {
      ctx.JSON(200, {{"saved", false}});
      return {};
    }
    ctx.NoContent(204);
    return {};
  });
}

}  // namespace varnix::report
