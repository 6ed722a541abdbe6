import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { useConnectRequest } from '@/modules/connection/connect'
import { useSettings } from '@/state/settings'
import { RunModes } from '@/state/runModes'
import { toasts } from '@/utils/notification'
import { createHarness, flush } from './harness'
import { LocalApp } from './localApp'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** The connect request of a mounted screen, in system-proxy mode unless told. */
async function connectRequest(mode: RunModes = RunModes.system_proxy) {
  const { plugins } = createHarness()
  let request!: ReturnType<typeof useConnectRequest>
  mount(
    defineComponent({
      setup() {
        request = useConnectRequest()
        useSettings().setMode(mode)
        return () => h('div')
      },
    }),
    { global: { plugins } },
  )
  await flush()
  return request
}

describe('connect request', () => {
  it('another system proxy stops the connect with the dialog; "ignore" connects over it', async () => {
    app.systemProxy = { server: '10.0.0.1', port: 3128 }
    const request = await connectRequest()
    await request.connect()
    expect(request.systemProxyDetected.value).toBe(true)
    expect(request.busy.value).toBe(false)
    expect(app.core.mixedPort).toBe(0)

    await request.closeSystemProxyDialog(false)
    expect(request.systemProxyDetected.value).toBe(false)
    expect(app.callsTo('/api/sysproxy/').filter((c) => c.method === 'DELETE')).toHaveLength(0)
    expect(app.systemProxy).toEqual({ server: '127.0.0.1', port: 40123 })
  })

  it('"disable" switches the other proxy off, then connects', async () => {
    app.systemProxy = { server: '10.0.0.1', port: 3128 }
    const request = await connectRequest()
    await request.connect()
    await request.closeSystemProxyDialog(true)
    const proxyCalls = app.callsTo('/api/sysproxy/').map((call) => call.method)
    expect(proxyCalls).toEqual(['GET', 'DELETE', 'POST'])
    expect(app.systemProxy).toEqual({ server: '127.0.0.1', port: 40123 })
  })

  it.each([
    ['1.3.10', false],
    ['1.3.11', true],
    ['1.4.0', true],
  ])('latest version %s: outdated %s', async (latest, outdated) => {
    app.latestVersion = latest
    const request = await connectRequest()
    await request.connect()
    expect(request.outdated.value).toBe(outdated)
    expect(app.systemProxy !== null).toBe(!outdated)
  })

  it('an unreachable update feed does not stop the connect', async () => {
    app.failures.set('GET /api/upgrade/latest', { status: 500, error: 'feed down' })
    const request = await connectRequest()
    await request.connect()
    expect(request.outdated.value).toBe(false)
    expect(app.systemProxy).not.toBeNull()
  })

  it('a failed TUN start opens the start-failure dialog with its reason', async () => {
    app.core.tunError = 'error.start.tun_not_enabled'
    const request = await connectRequest(RunModes.tun)
    await request.connect()
    expect(request.startupError.value).toBe('error.start.tun_not_enabled')
    expect(request.rebootRequired.value).toBe(false)
    expect(request.busy.value).toBe(false)
  })

  it('a redirector that needs a restart opens the restart dialog instead', async () => {
    app.redirectorError = 'error.netfilter.reboot_required'
    const request = await connectRequest(RunModes.netfilter)
    await request.connect()
    expect(request.rebootRequired.value).toBe(true)
    expect(request.startupError.value).toBe('')
  })

  it('disconnect stops the mode it started and clears busy; a failed stop says why', async () => {
    toasts.splice(0)
    const request = await connectRequest()
    await request.connect()
    await request.disconnect()
    expect(app.systemProxy).toBeNull()
    expect(toasts).toEqual([])
    app.core.reachable = false
    await request.disconnect()
    expect(request.busy.value).toBe(false)
    expect(toasts.map((toast) => [toast.type, toast.title])).toEqual([
      ['error', 'components.connect-button.disconnect-failed'],
    ])
  })
})
