import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { getClashInfo, type ClashInfo } from '@/api/clash'
import { Controller } from '@/api/controller'
import { getPlatformInfo } from '@/api/platform'
import {
  recoverLocalPort,
  resolveRunMode,
  start,
  stop,
  type Connection,
} from '@/modules/connection/operations'
import { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
import { createHarness } from './harness'
import { LocalApp } from './localApp'

let app: LocalApp
let connection: Connection

beforeEach(async () => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
  createHarness()
  let info: ClashInfo | undefined
  const refreshInfo = async () => (info = await getClashInfo())
  await refreshInfo()
  connection = {
    appState: useAppState(),
    info: () => info,
    refreshInfo,
    platform: getPlatformInfo,
  }
})
afterEach(() => vi.unstubAllGlobals())

/** The local API calls and core controller calls that change something, in order. */
const changes = () =>
  app.calls
    .filter((call) => call.method !== 'GET')
    .map((call) => `${call.method} ${call.path}${call.body ? ' ' + JSON.stringify(call.body) : ''}`)

describe('run mode', () => {
  it.each([
    [RunModes.auto, 'windows', RunModes.netfilter],
    [RunModes.auto, 'darwin', RunModes.tun],
    [RunModes.auto, 'linux', RunModes.tun],
    [RunModes.auto, undefined, RunModes.tun],
    [RunModes.system_proxy, 'windows', RunModes.system_proxy],
    [RunModes.tun, 'windows', RunModes.tun],
  ])('setting %s on %s starts %s', (setting, platform, expected) => {
    expect(resolveRunMode(setting, platform)).toBe(expected)
  })
})

describe('start and stop', () => {
  it('system proxy: the mixed port on a free port and the proxy at it, then both undone', async () => {
    await start(connection, RunModes.system_proxy)
    expect(app.core.mixedPort).toBe(40123)
    expect(app.systemProxy).toEqual({ server: '127.0.0.1', port: 40123 })
    expect(connection.appState.socksRunning).toBe(true)
    expect(connection.appState.currentRunMode).toBe(RunModes.system_proxy)
    // The proxy route is called without a content type, as the app reads it.
    const post = app.calls.find((call) => call.path === '/api/sysproxy/' && call.method === 'POST')
    expect(post?.body).toEqual({ server: '127.0.0.1', port: 40123 })

    await stop(connection)
    expect(app.core.mixedPort).toBe(0)
    expect(app.systemProxy).toBeNull()
    expect(connection.appState.socksRunning).toBe(false)
    expect(changes()).toEqual([
      'PATCH core:/configs {"mixed-port":40123}',
      'POST /api/sysproxy/ {"server":"127.0.0.1","port":40123}',
      'PATCH core:/configs {"mixed-port":0}',
      'DELETE /api/sysproxy/',
    ])
  })

  it('auto on Linux starts TUN through the app and stops it there', async () => {
    await start(connection, RunModes.auto)
    expect(app.core.tunUp).toBe(true)
    expect(connection.info()?.tunUp).toBe(true)
    expect(connection.appState.currentRunMode).toBe(RunModes.tun)
    await stop(connection)
    expect(app.core.tunUp).toBe(false)
    expect(connection.info()?.tunUp).toBe(false)
    expect(changes()).toEqual(['POST /api/clash/', 'DELETE /api/clash/'])
  })

  it('a TUN start the app refuses passes its reason on and leaves the mode at tun', async () => {
    app.core.tunError = 'error.start.tun_not_enabled'
    await expect(start(connection, RunModes.tun)).rejects.toThrow('error.start.tun_not_enabled')
    expect(connection.appState.currentRunMode).toBe(RunModes.tun)
    expect(connection.appState.socksRunning).toBe(false)
  })

  it('auto on Windows starts the redirector, and falls back to TUN once when it fails', async () => {
    app.platform = 'windows'
    await start(connection, RunModes.auto)
    expect(connection.appState.currentRunMode).toBe(RunModes.netfilter)
    expect(changes()).toEqual([
      'PATCH core:/configs {"mixed-port":40123}',
      'POST /api/netfilter/ {"port":40123}',
    ])
    await stop(connection)

    app.calls = []
    app.redirectorError = 'error.netfilter.failed_connect_driver'
    await start(connection, RunModes.auto)
    expect(connection.appState.currentRunMode).toBe(RunModes.tun)
    expect(app.core.tunUp).toBe(true)
    // The failed redirector closed the port it had opened.
    expect(app.core.mixedPort).toBe(0)
  })

  it('an explicitly chosen redirector does not fall back', async () => {
    app.redirectorError = 'error.netfilter.reboot_required'
    await expect(start(connection, RunModes.netfilter)).rejects.toThrow(
      'error.netfilter.reboot_required',
    )
    expect(app.core.tunUp).toBe(false)
    expect(connection.appState.socksRunning).toBe(false)
  })

  it('a system proxy that cannot be set leaves no mixed port open', async () => {
    app.failures.set('POST /api/sysproxy/', { status: 500, error: 'gsettings: no session bus' })
    await expect(start(connection, RunModes.system_proxy)).rejects.toThrow('gsettings')
    expect(app.core.mixedPort).toBe(0)
    expect(connection.appState.socksRunning).toBe(false)
  })

  it('stopping the system proxy clears it even when the core no longer answers', async () => {
    await start(connection, RunModes.system_proxy)
    app.core.reachable = false
    await expect(stop(connection)).rejects.toThrow()
    expect(app.systemProxy).toBeNull()
    expect(connection.appState.socksRunning).toBe(false)
  })

  it('an unknown mode fails by name', async () => {
    await expect(start(connection, 'carrier-pigeon' as RunModes)).rejects.toThrow(
      'proxy mode carrier-pigeon not found',
    )
    connection.appState.setCurrentRunMode('carrier-pigeon' as RunModes)
    await expect(stop(connection)).rejects.toThrow('proxy mode carrier-pigeon not found')
  })
})

// After a reload the page has forgotten the mode it started ("auto"): it stops what really runs.
describe('stopping after a reload', () => {
  const reload = () => {
    connection.appState.setCurrentRunMode(RunModes.auto)
    connection.appState.setSocksRunning(false)
    app.calls = []
  }

  it('TUN up: TUN goes off', async () => {
    await start(connection, RunModes.tun)
    reload()
    await stop(connection)
    expect(app.core.tunUp).toBe(false)
    expect(changes()).toEqual(['DELETE /api/clash/'])
  })

  it('mixed port open: the system proxy goes off and the port closes', async () => {
    await start(connection, RunModes.system_proxy)
    reload()
    await recoverLocalPort(connection)
    expect(connection.appState.socksRunning).toBe(true)
    await stop(connection)
    expect(app.systemProxy).toBeNull()
    expect(app.core.mixedPort).toBe(0)
    expect(changes()).toEqual(['PATCH core:/configs {"mixed-port":0}', 'DELETE /api/sysproxy/'])
  })

  it('nothing running: nothing is touched, not even another program’s proxy', async () => {
    app.systemProxy = { server: '10.0.0.1', port: 3128 }
    reload()
    await recoverLocalPort(connection)
    expect(connection.appState.socksRunning).toBe(false)
    await stop(connection)
    expect(changes()).toEqual([])
    expect(app.systemProxy).toEqual({ server: '10.0.0.1', port: 3128 })
  })
})

describe('a core that accepts and never answers', () => {
  it('fails each call at its deadline with a text the user can read', async () => {
    vi.stubGlobal(
      'fetch',
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) =>
          init.signal?.addEventListener('abort', () => reject(init.signal?.reason)),
        ),
    )
    const controller = new Controller('http://127.0.0.1:9090', 's3cret', 50)
    const calls: [string, () => Promise<unknown>][] = [
      ['configs', () => controller.configs()],
      ['patch', () => controller.patchConfigs({ 'mixed-port': 0 })],
      ['select', () => controller.selectProxy('GLOBAL', 'a')],
      ['delay', () => controller.groupDelay('GLOBAL', 'http://x/', 50)],
    ]
    for (const [name, call] of calls) {
      await expect(call(), name).rejects.toThrow('error.core.no_answer')
    }
  })
})

describe('a call the core refuses', () => {
  it("says the core's reason, not the call", async () => {
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(JSON.stringify({ message: 'Proxy group not found' }), { status: 404 }),
    )
    const controller = new Controller('http://127.0.0.1:9090', 's3cret')
    await expect(controller.selectProxy('China-Websites', 'DIRECT')).rejects.toThrow(
      /^Proxy group not found$/,
    )
    vi.stubGlobal('fetch', async () => new Response('not json', { status: 502 }))
    await expect(controller.configs()).rejects.toThrow('GET /configs: 502 not json')
  })
})
