// The proxy core's own controller, called directly with its bearer secret (its address and secret
// come from GET "/api/clash/info"). Its "/version" goes through the app's relay instead.
import type { ClashInfo } from './clash'
import { TextError } from './http'
import { fetchCors } from './provider'

/** A node or a group of the core, as GET "/proxies" lists it. */
export interface ProxyRecord {
  name: string
  type: string
  now?: string
  all?: string[]
}

export interface ProxiesAnswer {
  proxies: Record<string, ProxyRecord>
}

/** The parts of the core's configuration that the page reads. */
export interface CoreConfigs {
  'mixed-port'?: number
  mode?: string
}

/** How long a call of the core's controller may take: a core that never answers is a failure. */
export const CONTROLLER_DEADLINE_MS = 10_000

export class Controller {
  constructor(
    readonly addr: string,
    private readonly secret: string,
    private readonly deadlineMs = CONTROLLER_DEADLINE_MS,
  ) {}

  private get authorization() {
    return { authorization: `Bearer ${this.secret}` }
  }

  private async call(
    path: string,
    method = 'GET',
    body?: unknown,
    deadlineMs = this.deadlineMs,
  ): Promise<Response> {
    let response: Response
    try {
      response = await fetch(this.addr + path, {
        method,
        headers:
          body === undefined
            ? this.authorization
            : { ...this.authorization, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(deadlineMs),
      })
    } catch (error) {
      // (The web view's DOMException and the test runner's differ: the name tells.)
      if ((error as Error | undefined)?.name === 'TimeoutError') {
        throw new TextError('error.core.no_answer')
      }
      throw error
    }
    if (!response.ok) {
      // The core says why in its answer's "message"; the call itself means nothing to a user.
      const text = await response.text().catch(() => '')
      const message = (() => {
        try {
          return String((JSON.parse(text) as { message?: unknown }).message ?? '')
        } catch {
          return ''
        }
      })()
      throw new TextError(message || `${method} ${path}: ${response.status} ${text}`.trim())
    }
    return response
  }

  async proxies(): Promise<ProxiesAnswer> {
    return (await this.call('/proxies')).json()
  }

  /** Delays of a group's members in milliseconds; members that failed are missing. */
  async groupDelay(group: string, url: string, timeoutMs: number): Promise<Record<string, number>> {
    const query = `?url=${encodeURIComponent(url)}&timeout=${timeoutMs}`
    const path = `/group/${encodeURIComponent(group)}/delay${query}`
    return (await this.call(path, 'GET', undefined, timeoutMs + this.deadlineMs)).json()
  }

  async selectProxy(group: string, name: string): Promise<void> {
    await this.call(`/proxies/${encodeURIComponent(group)}`, 'PUT', { name })
  }

  async closeConnections(): Promise<void> {
    await this.call('/connections/', 'DELETE')
  }

  async patchConfigs(config: CoreConfigs): Promise<void> {
    await this.call('/configs', 'PATCH', config)
  }

  async configs(): Promise<CoreConfigs> {
    return (await this.call('/configs')).json()
  }

  /** Asks the core's version through the app's relay, as the watchdog's probe. */
  async version(): Promise<unknown> {
    const answer = await fetchCors({
      url: `${this.addr}/version`,
      method: 'GET',
      headers: this.authorization,
    })
    if (answer.status >= 400) throw new TextError('get clash version failed')
    return JSON.parse(answer.data)
  }
}

/** The controller of the running core; fails while the core information is not known yet. */
export function controllerOf(info: ClashInfo | undefined): Controller {
  if (!info?.addr) throw new TextError('the core controller is not known yet')
  return new Controller(info.addr, info.password ?? '')
}
