import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { useClash } from '@/modules/connection/clash'
import {
  availableModes,
  checkForUpdate,
  useAutorunSwitch,
  useGlobalModeToggle,
} from '@/modules/settings/settings'
import { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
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

describe('autorun', () => {
  it('a refused change says why and does not reread the settings', async () => {
    app.failures.set('POST /api/autorun/', { status: 500, error: 'no autostart folder' })
    const switchAutorun = await withScreen(() => useAutorunSwitch('autorun'))
    const reads = app.callsTo('/api/clash/state').length
    await switchAutorun(true)
    expect(toasts.map((toast) => [toast.type, toast.body])).toEqual([
      ['error', 'enable failed, status: 500'],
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
