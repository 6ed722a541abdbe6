// The provider's answers, relayed by the app: any status and body must end as the envelope, an
// endpoint failure or a clear refusal, and nothing the page keeps may carry a URL's query.
import fc from 'fast-check'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { TextError } from '@/api/http'
import {
  EndpointError,
  isResolverDown,
  orderSRV,
  queryUserInfo,
  readProviderAnswer,
  withoutQuery,
  type FetchResponse,
  type SRVService,
} from '@/api/provider'
import { LocalApp, srvRecord } from './localApp'

// Bodies as a provider, a proxy's error page or a broken line might send them.
const anyJson = fc.jsonValue().map((value) => JSON.stringify(value))
const envelope = fc
  .record({ rt: fc.oneof(fc.boolean(), fc.jsonValue()), msg: fc.jsonValue() }, { requiredKeys: [] })
  .map((value) => JSON.stringify(value))
const body = fc.oneof(fc.string(), anyJson, envelope)
const response = fc.record({
  status: fc.integer({ min: 100, max: 599 }),
  data: body,
  headers: fc.constant({}),
})

describe('readProviderAnswer', () => {
  it('returns an envelope with a boolean "rt" and a "msg", or fails the endpoint', () => {
    fc.assert(
      fc.property(response, (answer: FetchResponse) => {
        try {
          const read = readProviderAnswer(answer)
          expect(answer.status).toBeLessThan(500)
          expect(typeof read.rt).toBe('boolean')
          expect('msg' in read).toBe(true)
        } catch (error) {
          expect(error).toBeInstanceOf(EndpointError)
        }
      }),
    )
  })
})

describe('queryUserInfo with any provider answer', () => {
  let app: LocalApp
  beforeEach(() => {
    app = new LocalApp()
    app.srv.set('api', [srvRecord('api.example', 8443)])
    vi.stubGlobal('fetch', app.fetch)
  })
  afterEach(() => vi.unstubAllGlobals())

  it('gives a list of products, or fails with the provider text or an endpoint error', async () => {
    await fc.assert(
      fc.asyncProperty(fc.integer({ min: 200, max: 499 }), body, async (status, data) => {
        app.remote = () => ({ status, data })
        try {
          const products = await queryUserInfo('user@example.com', 'secret')
          expect(Array.isArray(products)).toBe(true)
          for (const product of products) expect(typeof product).toBe('object')
        } catch (error) {
          expect([TextError, EndpointError].some((type) => error instanceof type)).toBe(true)
        }
      }),
      { numRuns: 200 },
    )
  })
})

describe('withoutQuery', () => {
  // URL texts with the characters that end or split a query, line breaks included.
  const piece = fc.string({
    unit: fc.constantFrom('a', '/', '?', '#', '=', '&', '%', '\n', '\r', '\u2028'),
  })

  it('keeps no query or fragment of any text, and keeps what comes before it', () => {
    fc.assert(
      fc.property(piece, piece, (before, after) => {
        const url = `https://api.example${before}?pwd=${after}`
        const shown = withoutQuery(url)
        expect(shown).not.toMatch(/[?#]/)
        expect(url.startsWith(shown)).toBe(true)
      }),
    )
  })
})

describe('isResolverDown', () => {
  it('answers a boolean for anything thrown', () => {
    fc.assert(
      fc.property(
        fc.oneof(
          fc.anything(),
          fc.string().map((text) => new Error(text)),
        ),
        (thrown) => {
          expect(typeof isResolverDown(thrown)).toBe('boolean')
        },
      ),
    )
  })
})

describe('orderSRV', () => {
  const record = fc
    .tuple(fc.string(), fc.nat(65535), fc.nat(65535), fc.nat(65535))
    .map(([target, port, priority, weight]) => srvRecord(target, port, priority, weight))

  const byIndexIn = (records: SRVService[]) => (a: SRVService, b: SRVService) =>
    records.indexOf(a) - records.indexOf(b)

  it('keeps every record, by ascending priority, heavier first, ties in answer order', () => {
    fc.assert(
      fc.property(fc.array(record), (records) => {
        const ordered = orderSRV(records)
        expect([...ordered].sort(byIndexIn(records))).toEqual(records)
        for (let i = 1; i < ordered.length; i++) {
          const [a, b] = [ordered[i - 1], ordered[i]]
          expect(a.Priority <= b.Priority).toBe(true)
          if (a.Priority === b.Priority) {
            expect(a.Weight >= b.Weight).toBe(true)
            if (a.Weight === b.Weight) expect(records.indexOf(a) < records.indexOf(b)).toBe(true)
          }
        }
      }),
    )
  })
})
