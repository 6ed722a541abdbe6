// The provider's web API, reached only through the app's CORS relay, with endpoints discovered
// through SRV records. The password and tokens travel in URL queries (the provider's protocol),
// so only URLs without their query are ever recorded.
import { settings } from '@/settings'
import { addBreadcrumb } from '@/utils/crash'
import { apiData, apiRequest, TextError } from './http'
import { getState, putState } from './state'

export interface SRVService {
  Target: string
  Port: number
  Priority: number
  Weight: number
}

/** One product of the account, as the provider answers it. */
export interface UserInfo {
  Balance: number
  ContinueService: string
  Downmaxspeed: number
  EndTime: string
  LimitTraffic: number
  Maxspeed: number
  MsId: number
  NextDueTime: string
  ProName: string
  Traffic: number
  Upmaxspeed: number
  Url: string
  UsedTraffic: number
}

export interface FetchRequest {
  url: string
  method: 'GET' | 'POST' | 'PUT' | 'DELETE' | 'PATCH'
  headers?: Record<string, string>
  body?: string
}

export interface FetchResponse {
  status: number
  data: string
  headers: Record<string, string[]>
}

export interface ProviderAnswer<T> {
  rt: boolean
  msg: T | string
}

export const API_SERVICE = 'api'
export const REDIRECTOR_SERVICE = 'web_redirector'
export const PROTOCOL = 'https'
export const PREFERRED_ENDPOINT_KEY = '__domain.perfer'

/** A URL without its query and fragment, safe to record (line breaks do not end a query). */
export function withoutQuery(url: string): string {
  return url.replace(/[?#][\s\S]*$/, '')
}

export async function querySRV(service: string, protocol: string, name: string) {
  const query = new URLSearchParams({ service, protocol, name })
  const records = await apiData<SRVService[] | undefined>(`/api/dns/srv?${query}`)
  if (!Array.isArray(records)) throw new TextError('srv lookup failed')
  return records.map((record) => ({ ...record, Target: record.Target.replace(/\.$/, '') }))
}

/** SRV answers by ascending priority, heavier weights first within a priority; no random pick. */
export function orderSRV(records: SRVService[]): SRVService[] {
  return records
    .map((record, index) => ({ record, index }))
    .sort(
      (a, b) =>
        a.record.Priority - b.record.Priority ||
        b.record.Weight - a.record.Weight ||
        a.index - b.index,
    )
    .map(({ record }) => record)
}

export async function groupedSRV(service: string, protocol: string, name: string) {
  return orderSRV(await querySRV(service, protocol, name))
}

export async function fetchCors(request: FetchRequest): Promise<FetchResponse> {
  const url = new URL(request.url)
  const quiet = url.pathname === '/version'
  const shown = withoutQuery(request.url)
  if (!quiet)
    addBreadcrumb({ category: 'http', level: 'info', message: `${request.method} ${shown}` })
  const answer =
    (await apiRequest('/api/cors/', { method: 'POST', body: request, json: true })) ?? {}
  if (!quiet)
    addBreadcrumb({ category: 'http', level: 'info', message: `${answer.status} ${shown}` })
  // The relay answers every response that arrived with an empty "error".
  if (typeof answer.error === 'string' && answer.error) throw new TextError(answer.error)
  return answer as unknown as FetchResponse
}

/** An endpoint that answered, but not as the provider does: the fail-over tries the next one. */
export class EndpointError extends Error {
  constructor(message: string) {
    super(message)
    this.name = 'EndpointError'
  }
}

// How the app words a name lookup that found no resolver at all: every DNS upstream failed or
// timed out ("lookup <name>: all upstreams failed: ..." or "lookup <name>: i/o timeout").
const RESOLVER_DOWN = /\blookup \S+: (all upstreams failed|i\/o timeout)/

/**
 * Whether a failure means that no host name can be resolved: every other endpoint would then fail
 * the same way, one lookup timeout each, so the fail-over gives up at once.
 */
export function isResolverDown(error: unknown): boolean {
  return error instanceof Error && RESOLVER_DOWN.test(error.message)
}

/**
 * Runs `request` against the preferred endpoint, then against the discovered ones (or the
 * built-in fallback list when discovery fails); the first endpoint that answers is preferred next
 * time. When names cannot be resolved at all, it stops at the first such failure.
 */
export async function retryEndpoints<T>(request: (endpoint: string) => Promise<T>): Promise<T> {
  const preferred = await getState(PREFERRED_ENDPOINT_KEY).catch(() => '')
  if (preferred) {
    try {
      return await request(preferred)
    } catch (error) {
      await putState(PREFERRED_ENDPOINT_KEY, '').catch(() => {})
      if (isResolverDown(error)) throw error
    }
  }
  let entries: string[]
  try {
    const records = await groupedSRV(API_SERVICE, PROTOCOL, settings().providerDomain)
    entries = records.map((record) => `${record.Target}:${record.Port}`)
  } catch (error) {
    if (isResolverDown(error)) throw error
    entries = settings().fallbackEndpoints
  }
  let lastError: unknown
  for (const entry of entries) {
    const endpoint = `${PROTOCOL}://${entry}`
    try {
      const result = await request(endpoint)
      putState(PREFERRED_ENDPOINT_KEY, endpoint).catch(() => {})
      return result
    } catch (error) {
      lastError = error
      if (isResolverDown(error)) break
    }
  }
  throw lastError
}

/**
 * The provider's envelope in a relayed answer. A server error or a body that is not the envelope
 * (a proxy's error page, say) fails this endpoint; a refusal in the envelope is an answer.
 */
export function readProviderAnswer<T>(response: FetchResponse): ProviderAnswer<T> {
  if (response.status >= 500) throw new EndpointError(`provider answered ${response.status}`)
  let answer: unknown
  try {
    answer = JSON.parse(response.data)
  } catch {
    answer = undefined
  }
  if (
    !answer ||
    typeof answer !== 'object' ||
    typeof (answer as ProviderAnswer<T>).rt !== 'boolean' ||
    !('msg' in answer)
  ) {
    throw new EndpointError(`provider answered ${response.status} without its envelope`)
  }
  return answer as ProviderAnswer<T>
}

async function queryProvider<T>(path: string, username: string, password: string) {
  const query = new URLSearchParams({ username, pwd: password })
  // An EndpointError that survives the fail-over is no provider text: callers treat it as an
  // unexpected failure.
  return retryEndpoints(async (endpoint) =>
    readProviderAnswer<T>(await fetchCors({ url: `${endpoint}${path}?${query}`, method: 'GET' })),
  )
}

export async function queryUserInfo(username: string, password: string): Promise<UserInfo[]> {
  const answer = await queryProvider<UserInfo[]>('/User/UserCLogin', username, password)
  if (typeof answer.msg === 'string') throw new TextError(answer.msg)
  const products: unknown = answer.msg
  if (!Array.isArray(products) || !products.every((item) => item && typeof item === 'object')) {
    throw new EndpointError('provider answered a product list that is no list of products')
  }
  return products as UserInfo[]
}

export async function queryAccountToken(username: string, password: string): Promise<string> {
  const answer = await queryProvider<string>('/User/UserToken', username, password)
  if (!answer.rt) throw new TextError(String(answer.msg))
  return String(answer.msg)
}

/** Downloads a profile from each API host in turn; the first body that is YAML wins. */
export async function fetchRemoteProfile(profileUrl: string): Promise<string> {
  const records = await groupedSRV(API_SERVICE, PROTOCOL, settings().providerDomain)
  let lastError: unknown = new TextError('fetch remote profile error')
  for (const record of records) {
    try {
      const url = new URL(profileUrl)
      url.hostname = record.Target
      url.port = String(record.Port)
      const response = await fetchCors({ url: url.toString(), method: 'GET' })
      if (response.status >= 400)
        throw new TextError(`profile download answered ${response.status}`)
      // The YAML parser is loaded at the first download, not with the sign-in screen.
      const { parse } = await import('yaml')
      parse(response.data)
      return response.data
    } catch (error) {
      lastError = error
    }
  }
  throw lastError
}

export async function getRedirectorDomain(): Promise<string> {
  const records = await groupedSRV(REDIRECTOR_SERVICE, PROTOCOL, settings().providerDomain)
  if (!records.length) throw new TextError('no redirector domain found')
  const bases = records.map((record) => `${PROTOCOL}://${record.Target}:${record.Port}`)
  for (const base of bases) {
    try {
      await fetchCors({ url: `${base}/ping`, method: 'GET' })
      return base
    } catch {
      // try the next one
    }
  }
  return bases[0]
}
