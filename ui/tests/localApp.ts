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

/** The core as the stand-in app runs it: its controller, mixed port, TUN and groups. */
export class CoreStandIn {
  static readonly addr = 'http://127.0.0.1:9090'
  static readonly secret = 'core-secret'
  reachable = true
  tunUp = false
  /** What POST "/api/clash/" answers when TUN does not come up. */
  tunError = ''
  mixedPort = 0
  groups: Record<string, { now: string; all: string[] }> = {
    NuvrelNetwork: { now: '🇭🇰 Hong Kong 01', all: ['🇭🇰 Hong Kong 01', '🇯🇵 Tokyo 02'] },
    'China-Websites': { now: 'DIRECT', all: ['DIRECT', 'NuvrelNetwork'] },
  }
  closedConnections = 0
}

export class LocalApp {
  state = new Map<string, string>()
  credentials = new Map<string, string>()
  credentialStoreAvailable = true
  serviceRunning = true
  /** The protocol version the running daemon answers with. */
  serviceProtocol = 3
  /** SRV answers by service name; a missing service fails the lookup. */
  srv = new Map<string, SRVService[]>()
  remote: RemoteHandler = () => ({ error: 'dial tcp: connection refused' })
  calls: Call[] = []
  core = new CoreStandIn()
  platform = 'linux'
  /** Whether a system proxy is set, and where it points. */
  systemProxy: { server: string; port: number } | null = null
  freePort = 40123
  redirectorError = ''
  latestVersion = '1.3.7'
  /** The switches GET "/api/clash/state" reports. */
  switches = { globalMode: false, autorun: false, autoConnect: false }
  /** Routes that answer with this status and error, by "METHOD /path". */
  failures = new Map<string, { status: number; error: string }>()
  reports: { message: string; id: string }[] = []
  saves: { fileName: string; password: string }[] = []
  /** The user cancels the save dialog. */
  saveCancelled = false
  /** Holds the answer of an installation until it resolves (the core starting after the daemon). */
  installing: Promise<void> = Promise.resolve()

  readonly fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input), 'http://page.test')
    const method = (init.method ?? 'GET').toUpperCase()
    const body = init.body ? JSON.parse(String(init.body)) : undefined
    if (url.origin === CoreStandIn.addr) {
      this.calls.push({ method, path: `core:${url.pathname}${url.search}`, body })
      return this.controller(method, url, body, new Headers(init.headers))
    }
    this.calls.push({ method, path: url.pathname + url.search, body })
    const failure = this.failures.get(`${method} ${url.pathname}`)
    if (failure) return json(failure.status, { error: failure.error })
    if (`${method} ${url.pathname}` === 'POST /api/clash/install') await this.installing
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
        return this.serviceRunning
          ? json(200, { data: this.serviceProtocol })
          : json(400, { error: 'not running' })
      default:
        return this.system(`${method} ${url.pathname}`, body)
    }
  }

  // The routes of connection control, as the app answers them.
  private system(call: string, body: any): Response {
    const core = this.core
    switch (call) {
      case 'GET /api/clash/info':
        return json(200, {
          data: { addr: CoreStandIn.addr, password: CoreStandIn.secret, tunUp: core.tunUp },
        })
      case 'POST /api/clash/':
        if (core.tunError) return json(400, { error: core.tunError })
        core.tunUp = true
        return json(200, {})
      case 'DELETE /api/clash/':
        core.tunUp = false
        return empty()
      case 'GET /api/clash/state':
        return json(200, { data: this.switches })
      case 'GET /api/network/port':
        return json(200, { port: this.freePort })
      case 'GET /api/platform/info':
        return json(200, { platform: this.platform, arch: 'amd64', sysVersion: 6 })
      case 'GET /api/sysproxy/':
        return json(200, { state: this.systemProxy !== null })
      case 'POST /api/sysproxy/':
        this.systemProxy = { server: body.server, port: body.port }
        return empty()
      case 'DELETE /api/sysproxy/':
        this.systemProxy = null
        return empty()
      case 'POST /api/netfilter/':
        return this.redirectorError ? json(400, { error: this.redirectorError }) : json(200, {})
      case 'POST /api/upgrade/check':
        return json(200, { status: 'success', state: 1 })
      case 'GET /api/upgrade/latest':
        return json(200, { version: this.latestVersion, status: 'success' })
      case 'POST /api/report/saveTo':
        this.saves.push(body)
        return this.saveCancelled ? json(200, { saved: false }) : empty()
      case 'POST /api/clash/install':
        this.serviceRunning = true
        this.serviceProtocol = 3
        return empty()
      case 'POST /api/report/sentry':
        this.reports.push(body)
        return json(200, { eventId: body.id })
      default:
        return empty()
    }
  }

  // The core's own controller.
  private controller(method: string, url: URL, body: any, headers: Headers): Response {
    const core = this.core
    if (!core.reachable) throw new TypeError('Failed to fetch')
    if (headers.get('authorization') !== `Bearer ${CoreStandIn.secret}`) {
      return json(401, { message: 'Unauthorized' })
    }
    const [, first, name] = url.pathname.split('/').map(decodeURIComponent)
    switch (`${method} ${first}`) {
      case 'GET configs':
        return json(200, { 'mixed-port': core.mixedPort, mode: 'rule' })
      case 'PATCH configs':
        if ('mixed-port' in body) core.mixedPort = body['mixed-port']
        return empty()
      case 'GET proxies': {
        const proxies = Object.fromEntries(
          Object.entries(core.groups).map(([group, { now, all }]) => [
            group,
            { name: group, type: 'Selector', now, all },
          ]),
        )
        return json(200, { proxies })
      }
      case 'PUT proxies':
        core.groups[name].now = body.name
        return empty()
      case 'DELETE connections':
        core.closedConnections++
        return empty()
      default:
        return json(404, { message: 'Not Found' })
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

  private coreVersion(): RemoteAnswer {
    if (!this.core.reachable) return { error: 'dial tcp 127.0.0.1:9090: connection refused' }
    return { data: JSON.stringify({ version: 'reference' }) }
  }

  // As the app's relay answers: a response that arrived comes with an empty "error"; a request
  // that failed on the way is a 400 with the cause.
  private relay(request: FetchRequest): Response {
    const url = new URL(request.url)
    const answer = url.origin === CoreStandIn.addr ? this.coreVersion() : this.remote(url)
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
