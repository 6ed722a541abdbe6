import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineStore } from 'pinia'
import { defineComponent, h, type Ref } from 'vue'
import { mount } from '@vue/test-utils'
import { setupI18n } from '@/locales'
import en from '@/locales/en'
import zh from '@/locales/zh'
import { persistedFields } from '@/state/persist'
import { useUserState } from '@/state/user'
import { useSettings } from '@/state/settings'
import { buildSettings } from '@/settings'
import { runtime } from '@/runtime'
import Lifecycle from '@/modules/Lifecycle.vue'
import App from '@/App.vue'
import { installDevToolShortcut } from '@/utils/devtool'
import { useFocus } from '@/utils/focus'
import { createLoading } from '@/utils/loading'
import { LocalApp } from './localApp'
import { createHarness, flush } from './harness'
import { product } from './products'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  vi.stubGlobal('fetch', app.fetch)
})
afterEach(() => vi.unstubAllGlobals())

describe('message catalogue', () => {
  it.each([
    ['zh-CN', '登录到你的账户'],
    ['zh', '登录到你的账户'],
    ['en-US', 'Sign in to your account'],
    ['fr-FR', 'Sign in to your account'],
  ])('web view language %s', (language, title) => {
    expect(setupI18n(language).global.t('page.login.title')).toBe(title)
  })

  it('shows a text that is no key unchanged, and fills placeholders', () => {
    const { t } = setupI18n('zh-CN').global
    expect(t('dial tcp 10.0.0.1:443: i/o timeout')).toBe('dial tcp 10.0.0.1:443: i/o timeout')
    expect(t('update.ui.info.text', { version: '1.4.0', current: '1.3.7' })).toBe(
      'Nuvrel Network 1.4.0 已可用，当前版本为 1.3.7。是否立即下载？',
    )
  })

  it.each([
    ['en', en],
    ['zh', zh],
  ])('renders every "%s" text', (language, catalogue) => {
    const { t } = setupI18n(language).global
    for (const [key, text] of Object.entries(catalogue)) {
      const shown = t(key, {
        version: 'V',
        current: 'C',
        total: 'T',
        error: 'E',
        reason: 'R',
        login: 'L',
        amount: 'A',
        days: 'D',
        file: 'F',
        delay: 'D',
      })
      expect(shown).toBe(text.replace(/\{(\w+)\}/g, (_, name: string) => name[0].toUpperCase()))
    }
  })

  it('has every key in both languages', () => {
    expect(Object.keys(en).filter((key) => !(key in zh))).toEqual([])
    expect(Object.keys(zh).filter((key) => !(key in en))).toEqual([])
  })
})

describe('store persistence', () => {
  const useSample = defineStore('sample', {
    state: () => ({ a: 1, b: 'two', c: [] as number[] }),
    persist: { enabled: true, exclude: ['c'] },
  })

  it('applies a stored value over the initial state, writes it back once, then after each change', async () => {
    app.state.set('app.state.sample', JSON.stringify({ a: 5, unknown: true }))
    createHarness()
    const store = useSample()
    await store.restored
    await flush()
    expect(store.$state).toEqual({ a: 5, b: 'two', c: [] })
    expect(app.callsTo('/api/state/app.state.sample').filter((c) => c.method === 'PUT')).toEqual([
      { method: 'PUT', path: '/api/state/app.state.sample', body: { value: '{"a":5,"b":"two"}' } },
    ])
    store.b = 'three'
    await flush()
    expect(app.state.get('app.state.sample')).toBe('{"a":5,"b":"three"}')
  })

  it('starts from the initial state without writing when nothing or garbage is stored', async () => {
    for (const stored of [undefined, 'not json']) {
      app = new LocalApp()
      vi.stubGlobal('fetch', app.fetch)
      if (stored) app.state.set('app.state.sample', stored)
      createHarness()
      const store = useSample()
      await store.restored
      await flush()
      expect(store.a).toBe(1)
      expect(app.calls.filter((c) => c.method === 'PUT')).toHaveLength(0)
    }
  })

  it('settles even when the state route fails', async () => {
    vi.stubGlobal('fetch', async () => new Response('{"error":"db closed"}', { status: 400 }))
    createHarness()
    await expect(useSettings().restored).resolves.toBeUndefined()
  })

  it.each([
    [{ enabled: true }, ['a', 'b', 'c']],
    [{ enabled: true, include: ['a'] }, ['a']],
    [{ enabled: true, exclude: ['a', 'c'] }, ['b']],
  ])('persists the fields of %j', (options, fields) => {
    expect(Object.keys(persistedFields({ a: 1, b: 2, c: 3 }, options))).toEqual(fields)
  })
})

describe('navigation guard', () => {
  it('sends a signed-out user to the sign-in screen', async () => {
    const { router } = createHarness()
    await router.push('/dashboard/settings')
    expect(router.currentRoute.value.name).toBe('LoginPage')
    expect(app.callsTo('/api/setUser')).toHaveLength(0)
  })

  it('starts from the root on an unknown path such as /index.html', async () => {
    const { router } = createHarness()
    await router.push('/index.html')
    expect(router.currentRoute.value.name).toBe('AppIndex')
  })

  it('tells the app the user before every dashboard screen', async () => {
    app.state.set('app.state.user', JSON.stringify({ email: 'a@b.c', profiles: [product()] }))
    app.credentials.set('a@b.c', 'pw')
    const { router } = createHarness()
    await router.push('/dashboard/account')
    await router.push('/dashboard/settings')
    await router.push('/login')
    expect(router.currentRoute.value.name).toBe('LoginPage')
    expect(app.callsTo('/api/setUser').map((c) => c.body)).toEqual([
      { user: 'a@b.c' },
      { user: 'a@b.c' },
    ])
    expect(useUserState().isLogin).toBe(true)
  })
})

describe('root screen', () => {
  async function openRoot() {
    const harness = createHarness()
    await useUserState().restored
    await harness.router.push('/')
    const wrapper = mount(App, { global: { plugins: harness.plugins }, attachTo: document.body })
    return { wrapper, router: harness.router }
  }

  it.each([
    ['nothing is stored', false, true, 'LoginPage'],
    ['a signed-in user and a running service', true, true, 'DashboardIndex'],
    ['a signed-in user without the service', true, false, 'InstallService'],
  ])('with %s goes to %s', async (_, signedIn, serviceRunning, screen) => {
    if (signedIn) {
      app.state.set('app.state.user', JSON.stringify({ email: 'a@b.c', profiles: [product()] }))
      app.credentials.set('a@b.c', 'pw')
    }
    app.serviceRunning = serviceRunning
    const { wrapper, router } = await openRoot()
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe(screen))
    wrapper.unmount()
  })
})

describe('build settings', () => {
  it('reads the build constants, with placeholders when they are unset', () => {
    const built = buildSettings(
      { VITE_PROVIDER_DOMAIN: 'p.example', VITE_FALLBACK_ENDPOINTS: 'a.example, b.example:8443' },
      undefined,
    )
    expect(built.providerDomain).toBe('p.example')
    expect(built.fallbackEndpoints).toEqual(['a.example', 'b.example:8443'])
    expect(built.sentryDsn).toBe('')
    expect(buildSettings({}, undefined).fallbackEndpoints).toHaveLength(6)
  })

  it('lets the app shell override them at run time, ignoring values of the wrong type', () => {
    const built = buildSettings(
      { VITE_METADATA_HOST: 'm.example' },
      { provider_domain: 'world.test', fallback_endpoints: ['127.0.0.1:9443', 3], help_host: 7 },
    )
    expect(built.providerDomain).toBe('world.test')
    expect(built.fallbackEndpoints).toEqual(['127.0.0.1:9443'])
    expect(built.metadataHost).toBe('m.example')
    expect(built.helpHost).toBe('help.provider.invalid')
  })
})

describe('start-up handshake', () => {
  it('subscribes to "app:startup" before it emits "app:frontend:ready"', async () => {
    const harness = createHarness()
    const ready = vi.fn()
    const off = runtime().on('app:frontend:ready', ready)
    const wrapper = mount(defineComponent({ render: () => h(Lifecycle) }), {
      global: { plugins: harness.plugins },
    })
    expect(ready).toHaveBeenCalledWith({})
    if (typeof off === 'function') off()
    wrapper.unmount()
  })

  it('connects after an autorun start when automatic connect is on', async () => {
    const harness = createHarness()
    app.switches.autoConnect = true
    const wrapper = mount(Lifecycle, { global: { plugins: harness.plugins } })
    runtime().emit('app:startup', { autorun: true })
    runtime().emit('app:startup', { autorun: true })
    await vi.waitFor(() =>
      expect(app.callsTo('/api/clash/').filter((c) => c.method === 'POST')).toHaveLength(1),
    )
    await flush()
    expect(app.callsTo('/api/clash/').filter((c) => c.method === 'POST')).toHaveLength(1)
    wrapper.unmount()
  })

  it('connects in the saved run mode, read before it decides, and not when the switch is off', async () => {
    for (const autoConnect of [true, false]) {
      app = new LocalApp()
      vi.stubGlobal('fetch', app.fetch)
      app.switches.autoConnect = autoConnect
      app.state.set('app.state.settings', JSON.stringify({ runMode: 'system_proxy' }))
      const harness = createHarness()
      const wrapper = mount(Lifecycle, { global: { plugins: harness.plugins } })
      runtime().emit('app:startup', { autorun: true })
      await vi.waitFor(() => expect(app.callsTo('/api/clash/state')).toHaveLength(1))
      await vi.waitFor(() =>
        expect(app.callsTo('/api/sysproxy/').filter((c) => c.method === 'POST')).toHaveLength(
          autoConnect ? 1 : 0,
        ),
      )
      expect(app.callsTo('/api/clash/').filter((c) => c.method === 'POST')).toHaveLength(0)
      wrapper.unmount()
    }
  })
})

describe('developer tools shortcut', () => {
  it.each([
    [{ altKey: true, ctrlKey: true, shiftKey: true, code: 'F12' }, 1],
    [{ altKey: true, ctrlKey: true, code: 'F12' }, 0],
    [{ ctrlKey: true, shiftKey: true, code: 'F12' }, 0],
    [{ altKey: true, ctrlKey: true, shiftKey: true, code: 'F11' }, 0],
  ])('%j toggles the developer tools %d times', async (keys, count) => {
    const target = new EventTarget() as Window
    installDevToolShortcut(target)
    target.dispatchEvent(new KeyboardEvent('keydown', keys))
    await flush()
    expect(app.callsTo('/api/window/toggleDevTool')).toHaveLength(count)
  })
})

describe('focus flag', () => {
  it('follows the shell event at once and the page events on the next frame', async () => {
    let focused!: Ref<boolean>
    const wrapper = mount(
      defineComponent({
        setup() {
          focused = useFocus()
          return () => h('div')
        },
      }),
    )
    expect(focused.value).toBe(true)
    runtime().emit('focus', false)
    expect(focused.value).toBe(false)
    window.dispatchEvent(new Event('focus'))
    expect(focused.value).toBe(false)
    await new Promise((resolve) => requestAnimationFrame(resolve))
    await flush()
    expect(focused.value).toBe(true)
    wrapper.unmount()
    window.dispatchEvent(new Event('blur'))
    await new Promise((resolve) => requestAnimationFrame(resolve))
    await flush()
    expect(focused.value).toBe(true)
  })
})

describe('loading overlay', () => {
  it('shows its text in the loading element and goes away on close', () => {
    document.body.innerHTML = '<div id="loading"></div>'
    const loading = createLoading('Switching routing mode')
    expect(document.getElementById('loading')!.textContent).toBe('Switching routing mode')
    loading.close()
    expect(document.getElementById('loading')!.children).toHaveLength(0)
  })
})
