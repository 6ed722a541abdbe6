import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { useClash, useClashProxies } from '@/modules/connection/clash'
import {
  availableModes,
  checkForUpdate,
  useAutorunSwitch,
  useChooseMode,
  useGlobalModeToggle,
  useRoutingGroupPresent,
} from '@/modules/settings/settings'
import { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
import { useSettings } from '@/state/settings'
import { toasts } from '@/utils/notification'
import { createHarness, flush } from './harness'
import { LocalApp } from './localApp'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
  toasts.splice(0)
})
afterEach(() => vi.unstubAllGlobals())

function withScreen<T>(use: () => T): Promise<T> {
  const { plugins } = createHarness()
  let value!: T
  mount(
    defineComponent({
      setup() {
        useClash()
        value = use()
        return () => h('div')
      },
    }),
    { global: { plugins } },
  )
  return flush().then(() => value)
}

describe('run modes offered', () => {
  it.each([
    ['darwin', [RunModes.auto, RunModes.tun, RunModes.system_proxy]],
    ['linux', [RunModes.auto, RunModes.tun, RunModes.system_proxy]],
    ['windows', [RunModes.auto, RunModes.netfilter, RunModes.tun, RunModes.system_proxy]],
  ])('on %s', (platform, modes) => {
    expect(availableModes({ platform, arch: 'amd64', sysVersion: 23 })).toEqual(modes)
  })

  it('all while the platform is not known', () => {
    expect(availableModes(undefined)).toHaveLength(4)
  })
})

describe('intelligent routing', () => {
  it('off sends global mode, selects the provider group for mainland sites, closes connections; on reverses it', async () => {
    const toggle = await withScreen(useGlobalModeToggle)
    await toggle()
    expect(app.callsTo('/api/clash/global')[0].body).toEqual({ mode: true })
    expect(useAppState().globalMode).toBe(true)
    expect(app.core.groups['China-Websites'].now).toBe('NuvrelNetwork')
    // Closed before the selection and once more after it.
    expect(app.core.closedConnections).toBe(2)

    await toggle()
    expect(app.callsTo('/api/clash/global')[1].body).toEqual({ mode: false })
    expect(app.core.groups['China-Websites'].now).toBe('DIRECT')
  })
})

describe('intelligent routing that the core does not take', () => {
  it('says the setting was saved, not that it was not changed', async () => {
    delete (app.core.groups as Record<string, unknown>)['China-Websites'] // the core refuses it
    const toggle = await withScreen(useGlobalModeToggle)
    await toggle()
    expect(useAppState().globalMode).toBe(true)
    expect(toasts.map((toast) => toast.title)).toEqual([
      'page.dashboard.settings.saved-not-applied',
    ])
  })

  it('is not offered for a profile without the group', async () => {
    delete (app.core.groups as Record<string, unknown>)['China-Websites']
    const present = await withScreen(() => {
      useClashProxies()
      return useRoutingGroupPresent()
    })
    await vi.waitFor(() => expect(present.value).toBe(false))
  })
})

describe('a run mode that does not connect', () => {
  it('is kept as chosen and the user is told to connect again', async () => {
    app.core.tunError = 'error.start.tun_not_enabled'
    const choose = await withScreen(() => {
      const appState = useAppState()
      appState.setCurrentRunMode(RunModes.system_proxy)
      appState.setSocksRunning(true)
      return useChooseMode()
    })
    await vi.waitFor(() => expect(app.callsTo('/api/clash/info')).not.toHaveLength(0))
    await flush()
    await choose(RunModes.tun)
    expect(useSettings().runMode).toBe(RunModes.tun)
    expect(toasts.map((toast) => [toast.title, toast.body])).toEqual([
      ['proxy.mode.change.connect-failed', 'error.start.tun_not_enabled'],
    ])
  })
})

describe('autorun', () => {
  it('a refused change says why and does not reread the settings', async () => {
    app.failures.set('POST /api/autorun/', { status: 500, error: 'no autostart folder' })
    const switchAutorun = await withScreen(() => useAutorunSwitch('autorun'))
    const reads = app.callsTo('/api/clash/state').length
    await switchAutorun(true)
    expect(toasts.map((toast) => [toast.type, toast.body])).toEqual([
      ['error', 'no autostart folder'],
    ])
    expect(app.callsTo('/api/clash/state')).toHaveLength(reads)
  })
})

describe('update check', () => {
  it.each([
    [{ status: 'success', state: 0 }, [['info', 'update.ok.title', 'update.notification.latest']]],
    [{ status: 'success', state: 1 }, []],
    [
      { status: 'error', error: 'error.update.in-progress' },
      [['error', 'error.update.title', 'error.update.in-progress']],
    ],
  ])('answer %j', async (answer, expected) => {
    vi.stubGlobal('fetch', async () =>
      Response.json(answer, { status: answer.status === 'error' ? 409 : 200 }),
    )
    await checkForUpdate()
    expect(toasts.map((toast) => [toast.type, toast.title, toast.body])).toEqual(expected)
  })
})
