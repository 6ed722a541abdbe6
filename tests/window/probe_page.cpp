// A page that checks the window shell from inside the web view and reports every finding as an
// event ("probe:<step>") that the application logs. Linked into varnix_window_probe in place of the
// embedded page, it runs with varnix's own start-up and window.
#include "window/assets.h"

namespace varnix::window {
namespace {

// The script sets its listeners before it emits app:frontend:ready, because app:startup comes in
// answer and starts checks(). The calls are awaited one after another, so a report also means that
// the earlier steps came through. A call that throws ends the run with probe:error, and probe:done
// is not sent. Under autorun the run stops before the window routes. The two-second sleeps give
// the test, which waits up to 1.5 seconds, time to see the window hidden or shown before the next
// step changes it.
constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title>
<link rel="stylesheet" href="/assets/probe.css"></head>
<body><h1>probe</h1><script>
const rt = globalThis.varnixRuntime
const report = (step, data) => rt.emit('probe:' + step, data ?? null)
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
async function call(method, path, body) {
  const answer = await fetch(path, { method, body })
  return { status: answer.status, type: answer.headers.get('content-type'), body: await answer.text() }
}
async function checks(startup) {
  report('startup', startup)
  report('version', await call('GET', '/api/version'))
  report('not-api', await call('GET', '/apiversion'))
  report('state-put', await call('PUT', '/api/state/probe.key', JSON.stringify({ value: 'from the page' })))
  report('state-get', await call('GET', '/api/state/probe.key'))
  report('client-route', await call('GET', '/dashboard'))
  report('folder', await call('GET', '/assets'))
  report('environment', await rt.environment())
  if (startup.autorun) return report('done', true)
  report('toggle', await call('POST', '/api/window/toggleDevTool'))
  report('hide', await call('POST', '/api/window/hide'))
  await sleep(2000)
  report('display', await call('POST', '/api/window/display'))
  await sleep(2000)
  report('close', await call('POST', '/api/window/close'))
  await sleep(2000)
  report('display-again', await call('POST', '/api/window/display'))
  const link = document.createElement('a')
  link.href = 'https://outside.test/notes'
  document.body.append(link)
  link.click()
  await sleep(1000)
  report('after-link', location.href)
  report('done', true)
}
rt.on('focus', (focused) => report('focus', focused))
rt.on('app:startup', (data) => checks(data).catch((error) => report('error', String(error))))
rt.emit('app:frontend:ready', {})
</script></body></html>
)html";

constexpr std::string_view kCss = "h1 { color: #123456; }\n";

}  // namespace

// The array is static and its views point at string literals, so names and contents last until the
// program ends, whatever the returned Assets keeps of them.
Assets EmbeddedAssets() {
  static const EmbeddedFile files[] = {
      {"dist/index.html", kIndexHtml, 1700000000},
      {"dist/assets/probe.css", kCss, 1700000000},
  };
  return files;
}

}  // namespace varnix::window
