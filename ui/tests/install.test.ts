import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import DaemonNotRunning from '@/modules/service/DaemonNotRunning.vue'
import { refusalKey, useInstallService } from '@/modules/service/install'
import { createHarness } from './harness'
import { LocalApp } from './localApp'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  app.serviceRunning = false
  vi.stubGlobal('fetch', app.fetch)
})
afterEach(() => vi.unstubAllGlobals())

function installScreen() {
  const { plugins } = createHarness()
  const onReady = vi.fn()
  let screen!: ReturnType<typeof useInstallService>
  mount(
    defineComponent({
      setup() {
        screen = useInstallService(onReady)
        return () => h('div')
      },
    }),
    { global: { plugins } },
  )
  return { screen, onReady }
}

describe('installation screen', () => {
  it('waits for the daemon, installs it, then moves on once', async () => {
    const { screen, onReady } = installScreen()
    await vi.waitFor(() => expect(app.callsTo('/api/service-mode/version')).not.toHaveLength(0))
    expect(screen.phase.value).toBe('missing')
    const installing = screen.install()
    expect(screen.phase.value).toBe('installing')
    await installing
    await vi.waitFor(() => expect(onReady).toHaveBeenCalledTimes(1))
    expect(screen.phase.value).toBe('ready')
  })

  it.each([
    ['Error executing command as another user: Request dismissed'],
    ['Error executing command as another user: Not authorized'],
  ])('a refused administrator run (%s) says so and can be tried again', async (reason) => {
    app.failures.set('POST /api/clash/install', { status: 400, error: reason })
    const { screen, onReady } = installScreen()
    await screen.install()
    expect(screen.phase.value).toBe('failed')
    expect(screen.failure.value).toBe(reason)
    app.failures.clear()
    await screen.install()
    await vi.waitFor(() => expect(onReady).toHaveBeenCalled())
  })

  it.each([
    [
      'the administrator authentication was dismissed (Request dismissed)',
      'page.install-service.dismissed',
    ],
    ['administrator rights were not granted', 'page.install-service.denied'],
    ['install: /usr/local/lib: Read-only file system', undefined],
    ['', undefined],
  ])('the refusal in %j reads as %s', (failure, key) => {
    expect(refusalKey(failure)).toBe(key)
  })

  it('a daemon of another protocol does not count as installed', async () => {
    app.serviceRunning = true
    app.serviceProtocol = 2
    const { screen, onReady } = installScreen()
    await vi.waitFor(() => expect(screen.phase.value).toBe('other-version'))
    expect(screen.found.value).toBe(2)
    await screen.install()
    await vi.waitFor(() => expect(onReady).toHaveBeenCalledTimes(1))
  })

  it('moves on only once the installation asked for has finished, core and all', async () => {
    let finish!: () => void
    app.installing = new Promise<void>((resolve) => (finish = resolve))
    const { screen, onReady } = installScreen()
    const installing = screen.install()
    // The daemon answers while the app still starts the core.
    app.serviceRunning = true
    await vi.waitFor(() => expect(screen.found.value).toBe(3), { timeout: 4000 })
    expect(screen.phase.value).toBe('installing')
    expect(onReady).not.toHaveBeenCalled()
    finish()
    await installing
    await vi.waitFor(() => expect(onReady).toHaveBeenCalledTimes(1))
  })

  it('a daemon installed by other means moves the screen on by itself', async () => {
    const { onReady } = installScreen()
    await vi.waitFor(() => expect(app.callsTo('/api/service-mode/version')).not.toHaveLength(0))
    app.serviceRunning = true
    await vi.waitFor(() => expect(onReady).toHaveBeenCalledTimes(1), { timeout: 4000 })
  })
})

describe('the daemon-problem screen', () => {
  it('offers to connect again once the service answers again, without a restart', async () => {
    const { plugins, router } = createHarness()
    await router.push({ name: 'DaemonNotRunning' })
    const wrapper = mount(DaemonNotRunning, { global: { plugins } })
    await vi.waitFor(() => expect(app.callsTo('/api/service-mode/version')).not.toHaveLength(0))
    expect(wrapper.find('[data-test="connect-again"]').exists()).toBe(false)
    app.serviceRunning = true
    await vi.waitFor(
      () => expect(wrapper.find('[data-test="connect-again"]').exists()).toBe(true),
      {
        timeout: 5000,
      },
    )
    await wrapper.find('[data-test="connect-again"]').trigger('click')
    // Connected again, the screen goes (to the dashboard; signed out here, to the sign-in screen).
    await vi.waitFor(() => expect(router.currentRoute.value.name).not.toBe('DaemonNotRunning'), {
      timeout: 5000,
    })
    const posts = app.calls.filter((call) => call.method === 'POST').map((call) => call.path)
    expect(posts.indexOf('/api/clash/start')).toBeGreaterThanOrEqual(0)
    expect(posts.indexOf('/api/clash/start')).toBeLessThan(posts.indexOf('/api/clash/'))
    expect(app.callsTo('/api/window/restart')).toHaveLength(0)
    wrapper.unmount()
  }, 20_000)
})
