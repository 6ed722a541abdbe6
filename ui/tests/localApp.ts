// A stand-in of the app's local API for page tests: the state store, the credential route, SRV
// look-ups and the CORS relay, answering with the app's envelope. Installed as the page's fetch.
import type { FetchRequest, SRVService } from '@/api/provider'

export interface RemoteAnswer {
  status?: number
  data?: string
  /** A relay failure (the remote host could not be reached). */
  error?: string
}

export type RemoteHandler = (url: URL) => RemoteAnswer

export interface Call {
  method: string
  path: string
  body?: unknown
}

export class LocalApp {
  state = new Map<string, string>()
  credentials = new Map<string, string>()
  credentialStoreAvailable = true
  serviceRunning = true
  /** SRV answers by service name; a missing service fails the lookup. */
  srv = new Map<string, SRVService[]>()
  remote: RemoteHandler = () => ({ error: 'dial tcp: connection refused' })
  calls: Call[] = []

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input), 'http://page.test')
    const method = (init.method ?? 'GET').toUpperCase()
    const body = init.body ? JSON.parse(String(init.body)) : undefined
    this.calls.push({ method, path: url.pathname + url.search, body })
    return this.route(method, url, body)
  }

  /** Calls whose path starts with `prefix`. */
  callsTo(prefix: string): Call[] {
    return this.calls.filter((call) => call.path.startsWith(prefix))
  }

  /** URLs the page asked the relay for. */
  relayed(): string[] {
    return this.callsTo('/api/cors/').map((call) => (call.body as FetchRequest).url)
  }

  private route(method: string, url: URL, body: any): Response {
    const [, api, group, ...rest] = url.pathname.split('/')
    const key = decodeURIComponent(rest.join('/'))
    if (api !== 'api') return json(404, { message: 'Not Found' })
    switch (`${method} ${group}`) {
      case 'GET state':
        return json(200, { data: this.state.get(key) ?? '' })
      case 'PUT state':
        this.state.set(key, body.value)
        return empty()
      case 'DELETE state':
        this.state.delete(key)
        return empty()
      case 'POST setUser':
        this.state.set('__user.cached', body.user ?? '')
        return empty()
      case 'GET credential':
      case 'PUT credential':
      case 'DELETE credential':
        return this.credential(method, key, body)
      case 'GET dns':
        return this.lookupSrv(url)
      case 'POST cors':
        return this.relay(body as FetchRequest)
      case 'GET service-mode':
        return this.serviceRunning ? json(200, { data: 3 }) : json(400, { error: 'not running' })
      default:
        return empty()
    }
  }

  private credential(method: string, account: string, body: any): Response {
    if (!this.credentialStoreAvailable) return json(400, { error: 'error.credential.unavailable' })
    if (method === 'GET') return json(200, { data: this.credentials.get(account) ?? '' })
    if (method === 'PUT') this.credentials.set(account, body.value)
    else this.credentials.delete(account)
    return empty()
  }

  private lookupSrv(url: URL): Response {
    const records = this.srv.get(url.searchParams.get('service') ?? '')
    if (!records) return json(500, { error: 'lookup failed: no such host' })
    return json(200, { data: records.map((r) => ({ ...r, Target: `${r.Target}.` })) })
  }

  // As the app's relay answers: a response that arrived comes with an empty "error"; a request
  // that failed on the way is a 400 with the cause.
  private relay(request: FetchRequest): Response {
    const answer = this.remote(new URL(request.url))
    if (answer.error) return json(400, { error: answer.error })
    const arrived = { status: answer.status ?? 200, data: answer.data ?? '', headers: {} }
    return json(200, { ...arrived, error: '' })
  }
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  })
}

function empty(): Response {
  return new Response(null, { status: 204 })
}

export function srvRecord(target: string, port: number, priority = 0, weight = 0): SRVService {
  return { Target: target, Port: port, Priority: priority, Weight: weight }
}

export function providerAnswer(rt: boolean, msg: unknown): RemoteAnswer {
  return { data: JSON.stringify({ rt, msg }) }
}
