import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import * as Sentry from '@sentry/vue'
import { createApp } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import {
  crashReportOptions,
  filterBreadcrumb,
  reportError,
  reportErrorUnder,
  stripQueries,
} from '@/utils/crash'
import { fetchCors } from '@/api/provider'
import { translateLoginError } from '@/modules/login/translator'
import { LocalApp } from './localApp'

describe('breadcrumb filter', () => {
  it.each([
    ['fetch', '/api/cors/', false],
    ['fetch', '/api/clash/info', false],
    ['fetch', '/api/clash/state', false],
    ['fetch', '/api/state/app.state.user', true],
    ['xhr', '/api/cors/', true],
  ])('a %s breadcrumb of %s is kept: %s', (category, url, kept) => {
    expect(filterBreadcrumb({ category, data: { url } }) !== null).toBe(kept)
  })

  it('records URLs and texts without their query', () => {
    const crumb = filterBreadcrumb({
      category: 'navigation',
      message: 'GET https://api.example/User/UserToken?username=a&pwd=secret',
      data: { from: '/login?x=1', to: '/dashboard/index' },
    })
    expect(crumb).toEqual({
      category: 'navigation',
      message: 'GET https://api.example/User/UserToken',
      data: { from: '/login', to: '/dashboard/index' },
    })
  })

  it.each([
    [
      'open https://r.example:443/User/Main?token=abc%20d now',
      'open https://r.example:443/User/Main now',
    ],
    ['"https://a.example/x?pwd=1&b=2"', '"https://a.example/x"'],
    ['pwd=hunter2 and token=xyz', 'pwd=[removed] and token=[removed]'],
    ['no query here', 'no query here'],
  ])('cleans %j', (text, cleaned) => {
    expect(stripQueries(text)).toBe(cleaned)
  })
})

describe('reports sent by the page', () => {
  const envelopes: string[] = []
  const app = new LocalApp()

  beforeAll(() => {
    vi.stubGlobal('fetch', app.fetch)
    const router = createRouter({ history: createMemoryHistory(), routes: [] })
    Sentry.init({
      app: createApp({}),
      ...crashReportOptions(router, 'https://public@sink.invalid/1'),
      integrations: [],
      transport: (options) =>
        Sentry.createTransport(options, async (request) => {
          envelopes.push(
            typeof request.body === 'string'
              ? request.body
              : new TextDecoder().decode(request.body),
          )
          return { statusCode: 200 }
        }),
    })
  })
  afterAll(async () => {
    await Sentry.close()
    vi.unstubAllGlobals()
  })

  it('carries neither the password nor a token', async () => {
    app.remote = () => ({ error: 'dial tcp: lookup api.example?pwd=secret failed' })
    await fetchCors({
      url: 'https://api.example/User/UserCLogin?username=a&pwd=secret',
      method: 'GET',
    }).catch(reportError)
    reportError(new Error('GET https://r.example/User/Main?token=tok123 failed'))
    await Sentry.flush(2000)
    const sent = envelopes.join('\n')
    expect(sent).toContain('GET https://api.example/User/UserCLogin')
    expect(sent).toContain('GET https://r.example/User/Main failed')
    expect(sent).not.toContain('secret')
    expect(sent).not.toContain('tok123')
  })

  it('reports an error of a report as an event of its own that names the report', async () => {
    envelopes.length = 0
    const reportId = '0123456789abcdef0123456789abcdef'
    const own = reportErrorUnder(new Error('core gone'), reportId)
    await Sentry.flush(2000)
    expect(own).not.toBe(reportId)
    const event = envelopes.join('\n')
    expect(event).toContain(`"event_id":"${own}"`)
    expect(event).toMatch(new RegExp(`"tags":\\{[^}]*"report":"${reportId}"`))
  })

  it('reports an unknown sign-in error with its tags', async () => {
    envelopes.length = 0
    translateLoginError('新的错误', 'a@b.c', { loading: true })
    await Sentry.flush(2000)
    const event = envelopes.join('\n')
    expect(event).toContain('Login translate not found')
    expect(event).toMatch(/"tags":\{[^}]*"input":"新的错误"/)
    expect(event).toMatch(/"loading":true/)
    expect(event).toMatch(/"login":"a@b.c"/)
  })
})
