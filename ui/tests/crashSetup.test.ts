// The page's crash reporting as the page sets it up (every integration and hook of
// crashReportOptions), with only the transport replaced by a recording one: whatever leaves the
// page, reports, breadcrumbs and traces alike, carries no URL query, password or token.
import { afterAll, beforeAll, expect, it, vi } from 'vitest'
import * as Sentry from '@sentry/vue'
import { createApp, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { fetchCors } from '@/api/provider'
import { addBreadcrumb, crashReportOptions, reportError } from '@/utils/crash'
import { LocalApp } from './localApp'

const envelopes: string[] = []
const warnings: string[] = []
const local = new LocalApp()

beforeAll(() => {
  vi.stubGlobal('fetch', local.fetch)
  vi.spyOn(console, 'warn').mockImplementation((...args) => void warnings.push(args.join(' ')))
  // Every trace falls within the sample rate of 0.1.
  vi.spyOn(Math, 'random').mockReturnValue(0.05)
  const screen = { render: () => h('div') }
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/', component: screen },
      { path: '/login', component: screen },
    ],
  })
  const app = createApp(screen)
  app.use(router)
  Sentry.init({
    app,
    ...crashReportOptions(router, 'https://public@sink.invalid/1'),
    transport: (options) =>
      Sentry.createTransport(options, async (request) => {
        envelopes.push(
          typeof request.body === 'string' ? request.body : new TextDecoder().decode(request.body),
        )
        return { statusCode: 200 }
      }),
  })
})
afterAll(async () => {
  await Sentry.close()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

it('sets up no option that the reporter then ignores', () => {
  expect(warnings.filter((text) => /ignor/i.test(text))).toEqual([])
})

it('sends traces, breadcrumbs and reports without any URL query, password or token', async () => {
  const secretUrl = 'https://api.example/User/UserCLogin?username=a%40b.c&pwd=hunter2'
  Sentry.startSpan(
    { name: `GET ${secretUrl}`, op: 'http.client', forceTransaction: true },
    (span) => {
      span.setAttribute('http.url', 'https://r.example/User/Main?token=tok123')
      Sentry.startSpan({ name: 'GET https://r.example/User/Main?token=tok123' }, () => {})
    },
  )
  addBreadcrumb({ category: 'http', message: `GET ${secretUrl}` })
  local.remote = () => ({ error: `Get "${secretUrl}": dial tcp: connection refused` })
  await fetchCors({ url: secretUrl, method: 'GET' }).catch(reportError)
  await Sentry.flush(2000)

  const sent = envelopes.join('\n')
  expect(sent).toContain('"type":"transaction"')
  expect(sent).toContain('GET https://api.example/User/UserCLogin')
  expect(sent).toContain('"type":"event"')
  for (const secret of ['hunter2', 'pwd=', 'tok123', 'token=', 'username=']) {
    expect(sent).not.toContain(secret)
  }
})
