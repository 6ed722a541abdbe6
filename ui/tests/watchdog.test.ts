import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import {
  checkCore,
  useWatchDog,
  WAKE_GRACE_MS,
  Watchdog,
  WATCHDOG_TICK_MS,
} from '@/modules/watchdog/watchdog'
import { closeNotification, createNotification, toasts } from '@/utils/notification'
import { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
import { createHarness } from './harness'
import { LocalApp } from './localApp'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** A check that the test settles by hand. */
function pendingCheck() {
  let settle: { resolve: () => void; reject: (error: Error) => void } | undefined
  const check = vi.fn(() => new Promise<void>((resolve, reject) => (settle = { resolve, reject })))
  return { check, settle: () => settle! }
}

describe('watchdog ticks', () => {
  it('never overlaps a slow check', async () => {
    const { check, settle } = pendingCheck()
    const watchdog = new Watchdog({ check, incident: vi.fn() })
    const first = watchdog.tick()
    await watchdog.tick()
    await watchdog.tick()
    expect(check).toHaveBeenCalledTimes(1)
    settle().resolve()
    await first
    void watchdog.tick()
    expect(check).toHaveBeenCalledTimes(2)
  })

  it('turns a failure into one incident and checks no more', async () => {
    vi.useFakeTimers()
    const incident = vi.fn(async (_error: unknown) => {})
    const check = vi.fn(async () => {
      throw new Error('dial tcp 127.0.0.1:9090: connection refused')
    })
    const watchdog = new Watchdog({ check, incident })
    watchdog.start()
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 10)
    expect(check).toHaveBeenCalledTimes(1)
    expect(incident).toHaveBeenCalledTimes(1)
    expect(incident.mock.calls[0][0]).toEqual(expect.any(Error))
  })

  it('ignores the suspension error and checks again at the next tick', async () => {
    vi.useFakeTimers()
    const incident = vi.fn(async () => {})
    const check = vi
      .fn<() => Promise<void>>()
      .mockRejectedValueOnce(new TypeError('net::ERR_NETWORK_IO_SUSPENDED'))
      .mockResolvedValue(undefined)
    const watchdog = new Watchdog({ check, incident })
    watchdog.start()
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 3)
    expect(check).toHaveBeenCalledTimes(3)
    expect(incident).not.toHaveBeenCalled()
    watchdog.stop()
  })

  it('after the machine slept, gives the network its grace time before an incident', async () => {
    vi.useFakeTimers()
    const incident = vi.fn(async () => {})
    let failing = false
    const check = vi.fn(async () => {
      if (failing) throw new TypeError('Load failed')
    })
    const watchdog = new Watchdog({ check, incident })
    watchdog.start()
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 3)
    // Asleep for a minute: no timer ran; on waking the network is still down for a while.
    vi.setSystemTime(Date.now() + 60_000)
    failing = true
    await vi.advanceTimersByTimeAsync(WAKE_GRACE_MS - WATCHDOG_TICK_MS * 2)
    expect(incident).not.toHaveBeenCalled()
    // Still failing after the grace time: an incident.
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 3)
    expect(incident).toHaveBeenCalledTimes(1)
    watchdog.stop()
  })

  it('checks the app first, then the core through the relay', async () => {
    await checkCore()
    expect(app.calls.map((call) => call.path)).toEqual(['/api/clash/info', '/api/cors/'])
    app.core.reachable = false
    await expect(checkCore()).rejects.toThrow('connection refused')
    app.failures.set('GET /api/clash/info', { status: 500, error: 'daemon gone' })
    await expect(checkCore()).rejects.toThrow('daemon gone')
  })
})

describe('watchdog of the dashboard', () => {
  it('reports once, shows the daemon screen and brings the window forward', async () => {
    vi.useFakeTimers()
    const { plugins, router } = createHarness()
    const Frame = defineComponent({
      setup() {
        useWatchDog()
        return () => h('div')
      },
    })
    const wrapper = mount(Frame, { global: { plugins } })
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 2)
    expect(app.reports).toEqual([])
    app.core.reachable = false
    await vi.advanceTimersByTimeAsync(WATCHDOG_TICK_MS * 10)
    vi.useRealTimers()
    await vi.waitFor(() => expect(app.callsTo('/api/window/display')).toHaveLength(1))
    expect(app.reports.map((report) => report.message)).toEqual(['user daemon not running'])
    // (Unmounting the app resets the router's current screen.)
    expect(router.currentRoute.value.name).toBe('DaemonNotRunning')
    wrapper.unmount()
  })

  it('takes the system proxy away from a core that has gone, first of all', async () => {
    const { plugins } = createHarness()
    const appState = useAppState()
    appState.setCurrentRunMode(RunModes.system_proxy)
    appState.setSocksRunning(true)
    app.core.reachable = false
    const wrapper = mount(
      defineComponent({ setup: () => ({ watchdog: useWatchDog() }), render: () => h('div') }),
      { global: { plugins } },
    )
    await (wrapper.vm.watchdog as Watchdog).tick()
    const paths = app.calls.map((call) => `${call.method} ${call.path}`)
    expect(paths).toContain('DELETE /api/sysproxy/')
    expect(paths.indexOf('DELETE /api/sysproxy/')).toBeLessThan(
      paths.indexOf('POST /api/report/sentry'),
    )
    expect(appState.socksRunning).toBe(false)
    wrapper.unmount()
  })

  it('still changes the screen when the report cannot be sent', async () => {
    const { plugins, router } = createHarness()
    app.core.reachable = false
    app.failures.set('POST /api/report/sentry', { status: 500, error: 'sink down' })
    const wrapper = mount(
      defineComponent({ setup: () => ({ watchdog: useWatchDog() }), render: () => h('div') }),
      { global: { plugins } },
    )
    await (wrapper.vm.watchdog as Watchdog).tick()
    expect(router.currentRoute.value.name).toBe('DaemonNotRunning')
    expect(app.callsTo('/api/window/display')).toHaveLength(1)
    wrapper.unmount()
  })
})

describe('toasts', () => {
  beforeEach(() => toasts.splice(0))

  it('go away by themselves after their timeout', () => {
    vi.useFakeTimers()
    createNotification({ title: 'update.ok.title', body: 'update.notification.latest' })
    expect(toasts[0]).toMatchObject({ timeout: 2000, type: 'info' })
    vi.advanceTimersByTime(1999)
    expect(toasts).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(toasts).toHaveLength(0)
  })

  it('close at once by their button, which cancels their timer', () => {
    vi.useFakeTimers()
    const first = createNotification({ title: 'a', body: 'b', timeout: 5000, type: 'error' })
    createNotification({ title: 'c', body: 'd' })
    expect(vi.getTimerCount()).toBe(2)
    closeNotification(first)
    expect(toasts.map((toast) => toast.title)).toEqual(['c'])
    expect(vi.getTimerCount()).toBe(1)
  })
})
