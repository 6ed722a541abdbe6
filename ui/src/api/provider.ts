// The provider's web API, reached only through the app's CORS relay, with endpoints discovered
// through SRV records. The password and tokens travel in URL queries (the provider's protocol),
// so only URLs without their query are ever recorded.
import { parse as parseYaml } from 'yaml'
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

interface ProviderAnswer<T> {
  rt: boolean
  msg: T | string
}

export const API_SERVICE = 'api'
export const REDIRECTOR_SERVICE = 'web_redirector'
export const PROTOCOL = 'https'
export const PREFERRED_ENDPOINT_KEY = '__domain.perfer'

/** A URL without its query and fragment, safe to record. */
export function withoutQuery(url: string): string {
  return url.replace(/[?#].*$/, '')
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

/**
 * Runs `request` against the preferred endpoint, then against the discovered ones (or the
 * built-in fallback list when discovery fails); the first endpoint that answers is preferred next
 * time.
 */
export async function retryEndpoints<T>(request: (endpoint: string) => Promise<T>): Promise<T> {
  const preferred = await getState(PREFERRED_ENDPOINT_KEY).catch(() => '')
  if (preferred) {
    try {
      return await request(preferred)
    } catch {
      await putState(PREFERRED_ENDPOINT_KEY, '').catch(() => {})
    }
  }
  let entries: string[]
  try {
    const records = await groupedSRV(API_SERVICE, PROTOCOL, settings().providerDomain)
    entries = records.map((record) => `${record.Target}:${record.Port}`)
  } catch {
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
    }
  }
  throw lastError
}

async function queryProvider<T>(path: string, username: string, password: string) {
  const query = new URLSearchParams({ username, pwd: password })
  const response = await retryEndpoints((endpoint) =>
    fetchCors({ url: `${endpoint}${path}?${query}`, method: 'GET' }),
  )
  // A body that is no JSON throws a SyntaxError, which callers treat as an unexpected failure.
  return JSON.parse(response.data) as ProviderAnswer<T>
}

export async function queryUserInfo(username: string, password: string): Promise<UserInfo[]> {
  const answer = await queryProvider<UserInfo[]>('/User/UserCLogin', username, password)
  if (typeof answer.msg === 'string') throw new TextError(answer.msg)
  return answer.msg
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
      parseYaml(response.data)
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
