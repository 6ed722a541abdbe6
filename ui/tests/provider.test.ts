import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { TextError } from '@/api/http'
import {
  EndpointError,
  fetchRemoteProfile,
  getRedirectorDomain,
  groupedSRV,
  isResolverDown,
  orderSRV,
  PREFERRED_ENDPOINT_KEY,
  queryUserInfo,
  retryEndpoints,
} from '@/api/provider'
import { settings } from '@/settings'
import { LocalApp, providerAnswer, srvRecord } from './localApp'
import { product } from './products'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
})
afterEach(() => vi.unstubAllGlobals())

/** Lets the preferred-endpoint write, which is not awaited, land. */
const settle = () => new Promise((resolve) => setTimeout(resolve, 0))

describe('groupedSRV', () => {
  it('orders by ascending priority, heavier weights first, equal weights in answer order', () => {
    const records = [
      srvRecord('w5', 1, 10, 5),
      srvRecord('w50', 1, 10, 50),
      srvRecord('p0', 1, 0, 0),
      srvRecord('p20a', 1, 20, 7),
      srvRecord('p20b', 1, 20, 7),
    ]
    expect(orderSRV(records).map((r) => r.Target)).toEqual(['p0', 'w50', 'w5', 'p20a', 'p20b'])
  })

  it('asks the DNS route and drops the trailing dot of each target', async () => {
    app.srv.set('api', [srvRecord('b.example', 443, 10, 5), srvRecord('a.example', 8443, 0, 0)])
    const records = await groupedSRV('api', 'https', 'provider.example')
    expect(records.map((r) => `${r.Target}:${r.Port}`)).toEqual(['a.example:8443', 'b.example:443'])
    expect(app.callsTo('/api/dns/srv')[0].path).toBe(
      '/api/dns/srv?service=api&protocol=https&name=provider.example',
    )
  })
})

describe('retryEndpoints', () => {
  const answeringOnly = (good: string) => async (endpoint: string) => {
    if (endpoint !== good) throw new Error(`${endpoint} unreachable`)
    return `answer of ${endpoint}`
  }

  it('uses the preferred endpoint without an SRV lookup', async () => {
    app.state.set(PREFERRED_ENDPOINT_KEY, 'https://pref.example:443')
    const result = await retryEndpoints(answeringOnly('https://pref.example:443'))
    expect(result).toBe('answer of https://pref.example:443')
    expect(app.callsTo('/api/dns/srv')).toHaveLength(0)
  })

  it('forgets a failing preferred endpoint, tries SRV targets in order and prefers the first that answers', async () => {
    app.state.set(PREFERRED_ENDPOINT_KEY, 'https://old.example')
    app.srv.set('api', [
      srvRecord('w5.example', 443, 10, 5),
      srvRecord('w50.example', 8443, 10, 50),
      srvRecord('p0.example', 443, 0, 0),
    ])
    const tried: string[] = []
    const result = await retryEndpoints(async (endpoint) => {
      tried.push(endpoint)
      return answeringOnly('https://w5.example:443')(endpoint)
    })
    await settle()
    expect(result).toBe('answer of https://w5.example:443')
    expect(tried).toEqual([
      'https://old.example',
      'https://p0.example:443',
      'https://w50.example:8443',
      'https://w5.example:443',
    ])
    const writes = app
      .callsTo(`/api/state/${PREFERRED_ENDPOINT_KEY}`)
      .filter((c) => c.method === 'PUT')
    expect(writes.map((c) => (c.body as { value: string }).value)).toEqual([
      '',
      'https://w5.example:443',
    ])
  })

  it('falls back to the built-in hosts, in order and without a port, when the lookup fails', async () => {
    const hosts = settings().fallbackEndpoints
    expect(hosts).toHaveLength(6)
    const tried: string[] = []
    const third = `https://${hosts[2]}`
    await retryEndpoints(async (endpoint) => {
      tried.push(endpoint)
      return answeringOnly(third)(endpoint)
    })
    await settle()
    expect(tried).toEqual(hosts.slice(0, 3).map((host) => `https://${host}`))
    expect(app.state.get(PREFERRED_ENDPOINT_KEY)).toBe(third)
  })

  it('rejects with the last error when every endpoint fails, and with nothing for an empty answer', async () => {
    app.srv.set('api', [srvRecord('a.example', 1), srvRecord('b.example', 2)])
    await expect(retryEndpoints(answeringOnly('none'))).rejects.toThrow(
      'https://b.example:2 unreachable',
    )
    app.srv.set('api', [])
    await expect(retryEndpoints(answeringOnly('none'))).rejects.toBeUndefined()
  })
})

describe('queryUserInfo', () => {
  it('signs in through the relay with the login name and password in the query', async () => {
    app.srv.set('api', [srvRecord('api.example', 8443)])
    app.remote = () => providerAnswer(true, [product()])
    const products = await queryUserInfo('852.12345678', 'p@ss word')
    expect(products).toEqual([product()])
    const url = new URL(app.relayed()[0])
    expect(url.origin + url.pathname).toBe('https://api.example:8443/User/UserCLogin')
    expect(url.searchParams.get('username')).toBe('852.12345678')
    expect(url.searchParams.get('pwd')).toBe('p@ss word')
  })

  it('rejects with the provider text, and treats a refusal with any status below 500 as an answer', async () => {
    app.srv.set('api', [srvRecord('api.example', 443)])
    app.remote = () => ({ status: 403, data: JSON.stringify({ rt: false, msg: '账户不存在' }) })
    await expect(queryUserInfo('a@b.c', 'x')).rejects.toThrow('账户不存在')
    await settle()
    expect(app.state.get(PREFERRED_ENDPOINT_KEY)).toBe('https://api.example:443')
  })
})

describe('fail-over on broken answers', () => {
  it.each([
    ['HTTP 502 with a page', { status: 502, data: '<html>Bad Gateway</html>' }],
    ['HTTP 503 with the envelope', { status: 503, ...providerAnswer(false, '维护中') }],
    ['a body that is no JSON', { data: 'garbage' }],
    ['JSON that is not the envelope', { data: '{"status":"ok"}' }],
  ])('passes over an endpoint answering %s', async (_, broken) => {
    app.srv.set('api', [srvRecord('a.example', 443, 0), srvRecord('b.example', 443, 1)])
    app.remote = (url) =>
      url.hostname === 'a.example' ? broken : providerAnswer(true, [product()])
    expect(await queryUserInfo('a@b.c', 'x')).toEqual([product()])
    await settle()
    expect(app.state.get(PREFERRED_ENDPOINT_KEY)).toBe('https://b.example:443')
  })

  it('fails with an error that is no provider text when no endpoint answers properly', async () => {
    app.srv.set('api', [srvRecord('a.example', 443)])
    app.remote = () => ({ status: 502, data: '' })
    const failure = await queryUserInfo('a@b.c', 'x').catch((error: unknown) => error)
    expect(failure).toBeInstanceOf(EndpointError)
    expect(failure).not.toBeInstanceOf(TextError)
  })
})

describe('a resolver that cannot be reached', () => {
  const down = (name: string) =>
    `lookup ${name}: all upstreams failed: POST https://127.0.0.1:1/dns-query: Operation timed out`

  it.each([
    ['all upstreams failed', down('x.example'), true],
    ['a timed-out lookup', 'Get "https://x.example/": lookup x.example: i/o timeout', true],
    ['a name that does not exist', 'lookup x.example: no such host', false],
    ['a host that refuses', 'dial tcp 127.0.0.1:443: connection refused', false],
  ])('%s: %s', (_, text, expected) => {
    expect(isResolverDown(new TextError(text))).toBe(expected)
  })

  it('ends the fail-over at the preferred endpoint, with no lookup', async () => {
    app.state.set(PREFERRED_ENDPOINT_KEY, 'https://pref.example')
    app.remote = (url) => ({ error: down(url.hostname) })
    await expect(queryUserInfo('a@b.c', 'x')).rejects.toThrow(down('pref.example'))
    expect(app.callsTo('/api/dns/srv')).toHaveLength(0)
    expect(app.relayed()).toHaveLength(1)
    expect(app.state.get(PREFERRED_ENDPOINT_KEY)).toBe('')
  })

  it('ends it when the lookup of the endpoints finds no resolver, without the fallback hosts', async () => {
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) =>
      String(input).startsWith('/api/dns/srv')
        ? new Response(JSON.stringify({ error: down('_api._https.provider.invalid') }), {
            status: 500,
          })
        : app.fetch(input, init),
    )
    await expect(queryUserInfo('a@b.c', 'x')).rejects.toThrow('all upstreams failed')
    expect(app.relayed()).toEqual([])
  })

  it('ends it at the first endpoint whose name cannot be resolved', async () => {
    app.srv.set('api', [srvRecord('a.example', 443, 0), srvRecord('b.example', 443, 1)])
    app.remote = (url) => ({ error: down(url.hostname) })
    await expect(queryUserInfo('a@b.c', 'x')).rejects.toThrow(down('a.example'))
    expect(app.relayed().map((url) => new URL(url).hostname)).toEqual(['a.example'])
  })
})

describe('fetchRemoteProfile', () => {
  it('tries the next host when a body is not YAML, and accepts YAML of any shape', async () => {
    app.srv.set('api', [srvRecord('bad.example', 1, 0), srvRecord('good.example', 2, 1)])
    app.remote = (url) =>
      url.hostname === 'bad.example' ? { data: 'key: [unclosed' } : { data: 'just one line' }
    const text = await fetchRemoteProfile('https://sub.example:9000/link/abc?target=clash')
    expect(text).toBe('just one line')
    expect(app.relayed()).toEqual([
      'https://bad.example:1/link/abc?target=clash',
      'https://good.example:2/link/abc?target=clash',
    ])
  })

  it('fails without answers, and with the last error when every host fails', async () => {
    app.srv.set('api', [])
    await expect(fetchRemoteProfile('https://sub.example/x')).rejects.toThrow(
      'fetch remote profile error',
    )
    app.srv.set('api', [srvRecord('a.example', 1), srvRecord('b.example', 2)])
    app.remote = (url) => ({ error: `cannot reach ${url.hostname}` })
    await expect(fetchRemoteProfile('https://sub.example/x')).rejects.toThrow(
      'cannot reach b.example',
    )
  })
})

describe('getRedirectorDomain', () => {
  it('returns the first redirector that answers /ping', async () => {
    app.srv.set('web_redirector', [
      srvRecord('r1.example', 443, 0),
      srvRecord('r2.example', 444, 1),
    ])
    app.remote = (url) => (url.hostname === 'r2.example' ? { data: 'pong' } : { error: 'refused' })
    expect(await getRedirectorDomain()).toBe('https://r2.example:444')
  })

  it('uses the first record when none answers, and fails without records', async () => {
    app.srv.set('web_redirector', [
      srvRecord('r1.example', 443, 0),
      srvRecord('r2.example', 443, 1),
      srvRecord('r3.example', 443, 2),
    ])
    expect(await getRedirectorDomain()).toBe('https://r1.example:443')
    app.srv.set('web_redirector', [])
    await expect(getRedirectorDomain()).rejects.toThrow('no redirector domain found')
  })
})
