// Profiles: the cached record is read back from the state store and the download comes from the
// provider, so any stored text and any downloaded body must end in a profile or a clear failure.
import fc from 'fast-check'
import { parse as parseYaml } from 'yaml'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fetchProfile } from '@/api/profiles'
import { fetchRemoteProfile } from '@/api/provider'
import { LocalApp, srvRecord } from './localApp'
import { product } from './products'

const NOW = new Date('2026-12-15T12:00:00Z')
const nowSeconds = Math.floor(NOW.getTime() / 1000)

// Node's process object, which the page's own types do not declare.
const nodeProcess = (globalThis as unknown as { process: { emitWarning: () => void } }).process

let app: LocalApp
beforeEach(() => {
  app = new LocalApp()
  app.srv.set('api', [srvRecord('api.example', 8443), srvRecord('api2.example', 8443)])
  app.remote = () => ({ data: 'proxies: [fresh]' })
  vi.stubGlobal('fetch', app.fetch)
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] })
  // The YAML reader warns of unknown tags in random texts; the answer is what is checked.
  vi.spyOn(nodeProcess, 'emitWarning').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const isYaml = (text: string) => {
  try {
    parseYaml(text)
    return true
  } catch {
    return false
  }
}

describe('the cached profile record', () => {
  const record = fc.record(
    { data: fc.oneof(fc.string(), fc.jsonValue()), lastUpdate: fc.jsonValue() },
    { requiredKeys: [] },
  )
  const stored = fc.oneof(
    fc.string(),
    fc.jsonValue().map((v) => JSON.stringify(v)),
    record.map((r) => JSON.stringify(r)),
  )

  it('is used only when it holds a text and a fresh download time; anything else downloads', async () => {
    await fc.assert(
      fc.asyncProperty(stored, async (text) => {
        app.state.set('profiles.data.1001', text)
        let parsed: any
        try {
          parsed = JSON.parse(text)
        } catch {
          parsed = undefined
        }
        const usable =
          typeof parsed?.data === 'string' &&
          typeof parsed?.lastUpdate === 'number' &&
          nowSeconds - parsed.lastUpdate <= 21_600
        expect(await fetchProfile(product())).toBe(usable ? parsed.data : 'proxies: [fresh]')
      }),
      { numRuns: 200 },
    )
  })
})

describe('a downloaded profile', () => {
  it('is taken unchanged when it parses as YAML, else the next host is asked', async () => {
    await fc.assert(
      fc.asyncProperty(fc.string(), async (first) => {
        app.remote = (url) => ({ data: url.hostname === 'api.example' ? first : 'proxies: [b]' })
        expect(await fetchRemoteProfile(product().Url)).toBe(isYaml(first) ? first : 'proxies: [b]')
      }),
      { numRuns: 200 },
    )
  })
})
