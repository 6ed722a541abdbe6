import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { useRefreshProfileFunc, type RefreshOutcome } from '@/modules/account/refresh'
import { takeSignOutReason } from '@/modules/login/logout'
import { fetchProfile, loadProfile, ProfileCacheTime } from '@/api/profiles'
import ProfilesSelector from '@/modules/account/ProfilesSelector.vue'
import { accountRows, trafficLine, type Message } from '@/modules/account/traffic'
import { setupI18n } from '@/locales'
import { useUserState } from '@/state/user'
import { toasts } from '@/utils/notification'
import { LocalApp, srvRecord } from './localApp'
import { createHarness } from './harness'
import { product } from './products'

let app: LocalApp
const NOW = new Date('2026-12-15T12:00:00Z')
const nowSeconds = Math.floor(NOW.getTime() / 1000)

beforeEach(() => {
  app = new LocalApp()
  app.srv.set('api', [srvRecord('api.example', 8443)])
  app.remote = () => ({ data: 'proxies: [fresh]' })
  vi.stubGlobal('fetch', app.fetch)
  vi.useFakeTimers({ now: NOW, toFake: ['Date'] })
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const cache = (ageSeconds: number) =>
  app.state.set(
    'profiles.data.1001',
    JSON.stringify({ data: 'proxies: [cached]', lastUpdate: nowSeconds - ageSeconds }),
  )

describe('profile cache', () => {
  it.each([
    ['5 h 59 min', 5 * 3600 + 59 * 60, false, 'proxies: [cached]'],
    ['exactly 6 h', ProfileCacheTime, false, 'proxies: [cached]'],
    ['6 h 1 min', 6 * 3600 + 60, false, 'proxies: [fresh]'],
    ['6 h 1 min, local copy asked for', 6 * 3600 + 60, true, 'proxies: [cached]'],
  ])('a profile cached %s ago', async (_, age, local, expected) => {
    cache(age)
    expect(await fetchProfile(product(), local)).toBe(expected)
  })

  it('downloads and caches a profile that was never stored', async () => {
    expect(await fetchProfile(product())).toBe('proxies: [fresh]')
    expect(JSON.parse(app.state.get('profiles.data.1001')!)).toEqual({
      data: 'proxies: [fresh]',
      lastUpdate: nowSeconds,
    })
    expect(app.relayed()).toEqual(['https://api.example:8443/link/abc?target=clash'])
  })

  it('loads the profile into the core', async () => {
    cache(60)
    await loadProfile(product())
    expect(app.callsTo('/api/clash/config')[0].body).toEqual({ config: 'proxies: [cached]' })
  })

  it('keeps the cached copy and writes nothing to the core when the download fails', async () => {
    cache(7 * 3600)
    app.remote = () => ({ error: 'unreachable' })
    await expect(loadProfile(product())).rejects.toThrow('unreachable')
    expect(JSON.parse(app.state.get('profiles.data.1001')!).data).toBe('proxies: [cached]')
    expect(app.callsTo('/api/clash/config')).toHaveLength(0)
  })
})

describe('traffic figures', () => {
  it.each([
    [12.5, 100, { limited: true, percent: 12.5 }],
    [33.333, 100, { limited: true, percent: 33.3 }],
    [99.94, 100, { limited: true, percent: 99.9 }],
    [100, 100, { limited: false }],
    [120, 100, { limited: false }],
    [0, 0, { limited: false }],
    [5, 0, { limited: false }],
  ])('%d of %d', (used, limit, line) => {
    expect(trafficLine({ UsedTraffic: used, LimitTraffic: limit })).toEqual(line)
  })

  it('shows 12.5 % used with a 13 % bar, and "Unlimited" for a spent allowance', async () => {
    const harness = createHarness()
    const user = useUserState()
    await user.restored
    user.$patch({
      email: 'a@b.c',
      password: 'pw',
      profiles: [product(), product({ MsId: 2002, UsedTraffic: 130 })],
    })
    const wrapper = mount(ProfilesSelector, { global: { plugins: harness.plugins } })
    const [first, second] = wrapper.findAll('[data-test="profile"]')
    expect(first.get('[data-test="percent"]').text()).toBe('12.5%')
    expect(first.get('[data-test="bar"]').attributes('style')).toContain('width: 13%')
    expect(first.text()).toContain('#1001')
    expect(second.get('[data-test="traffic"]').text()).toBe('Unlimited')
    await second.get('input').setValue(true)
    expect(user.currentProfile).toBe(1)
  })

  it.each([
    ['en', ['a@b.c', '¥12.5', '300 Mbps', '87.5 GiB left', '2026-12-30(in 14 days)']],
    ['zh', ['a@b.c', '12.5 元', '300 Mbps', '剩余 87.5 GiB', '2026-12-30（14 天后）']],
  ])('gives the account panel its figures in "%s"', (language, figures) => {
    const { t } = setupI18n(language).global
    const text = (value: Message | string | undefined) =>
      value === undefined
        ? ''
        : typeof value === 'string'
          ? value
          : t(value.key, value.values ?? {})
    const rows = (info = product()) =>
      accountRows(info, 'a@b.c').map((row) => text(row.value) + text(row.detail))
    expect(rows().slice(0, 5)).toEqual(figures)
    const slowed = rows(product({ UsedTraffic: 130 }))
    expect(slowed[2]).toBe('1 Mbps')
    expect(slowed[3]).toBe(language === 'en' ? '0 GiB left' : '剩余 0 GiB')
  })
})

describe('reload button', () => {
  it('reloads once at once and once more 10 s after the second of three quick clicks', async () => {
    vi.useFakeTimers({ now: NOW })
    const harness = createHarness()
    const user = useUserState()
    await user.restored
    user.$patch({ email: 'a@b.c', password: 'pw', profiles: [product()] })
    app.remote = (url) =>
      url.pathname === '/User/UserCLogin'
        ? { data: JSON.stringify({ rt: true, msg: [product()] }) }
        : { data: 'proxies: []' }
    const wrapper = mount(ProfilesSelector, { global: { plugins: harness.plugins } })
    const logins = () => app.relayed().filter((url) => url.includes('/User/UserCLogin')).length
    const button = wrapper.get('[data-test="reload"]')
    await button.trigger('click') // t = 0 s: reloads at once
    await vi.advanceTimersByTimeAsync(1000)
    expect(toasts.map((toast) => [toast.type, toast.title, toast.body])).toEqual([
      ['info', 'user.profile.refresh.success.title', 'user.profile.refresh.success.body'],
    ])
    await button.trigger('click') // t = 1 s
    await vi.advanceTimersByTimeAsync(2000)
    await button.trigger('click') // t = 3 s
    await vi.advanceTimersByTimeAsync(7900) // t = 10.9 s
    expect(logins()).toBe(1)
    await vi.advanceTimersByTimeAsync(100) // t = 11 s: 10 s after the second click
    expect(logins()).toBe(2)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(logins()).toBe(2)
    wrapper.unmount()
  })
})

describe('reload button toasts', () => {
  it.each([
    [
      'an error toast with the reason when the provider cannot be reached',
      () => ({ error: 'dial tcp: connection refused' }),
      [['error', 'user.profile.refresh.failed.title', 'network.unreachable']],
    ],
    [
      'no toast when the provider refuses the account (the sign-in screen says why)',
      () => ({ data: JSON.stringify({ rt: false, msg: '账户已停用' }) }),
      [],
    ],
  ])('shows %s', async (_, answer, shown) => {
    toasts.splice(0)
    const harness = createHarness()
    const user = useUserState()
    await user.restored
    await harness.router.push('/login')
    user.$patch({ email: 'a@b.c', password: 'pw', profiles: [product()] })
    app.remote = answer
    const wrapper = mount(ProfilesSelector, { global: { plugins: harness.plugins } })
    await wrapper.get('[data-test="reload"]').trigger('click')
    await vi.waitFor(() =>
      expect(wrapper.get('[data-test="reload"]').attributes('aria-busy')).toBe('false'),
    )
    expect(toasts.map((toast) => [toast.type, toast.title, toast.body])).toEqual(shown)
    wrapper.unmount()
  })
})

describe('reload of the account', () => {
  async function reloadWith(answer: (url: URL) => { data?: string; error?: string }) {
    const harness = createHarness()
    const user = useUserState()
    await user.restored
    await harness.router.push('/login')
    user.$patch({ email: 'a@b.c', password: 'pw', profiles: [product()] })
    app.credentials.set('a@b.c', 'pw')
    app.remote = answer
    let reload!: () => Promise<RefreshOutcome>
    mount(
      defineComponent({
        setup() {
          reload = useRefreshProfileFunc()
          return () => h('div')
        },
      }),
      { global: { plugins: harness.plugins } },
    )
    const outcome = await reload()
    return { user, router: harness.router, outcome }
  }

  it('refreshes the products and loads the current profile afresh', async () => {
    const { user, outcome } = await reloadWith((url) =>
      url.pathname === '/User/UserCLogin'
        ? { data: JSON.stringify({ rt: true, msg: [product({ ProName: 'Renamed' })] }) }
        : { data: 'proxies: [fresh]' },
    )
    expect(outcome).toBe('updated')
    expect(user.profiles[0].ProName).toBe('Renamed')
    expect(app.callsTo('/api/clash/config')[0].body).toEqual({ config: 'proxies: [fresh]' })
  })

  it('signs out when the provider rejects the account, and leaves the reason for the sign-in screen', async () => {
    const { user, router, outcome } = await reloadWith(() => ({
      data: JSON.stringify({ rt: false, msg: '账户已停用' }),
    }))
    expect(outcome).toBe('signed-out')
    expect(takeSignOutReason()).toBe('error.login.disabled')
    expect(takeSignOutReason()).toBe('')
    expect(user.isLogin).toBe(false)
    expect(app.credentials.has('a@b.c')).toBe(false)
    expect(router.currentRoute.value.name).toBe('LoginPage')
  })

  it.each([
    ['the provider cannot be reached', () => ({ error: 'dial tcp: i/o timeout' })],
    [
      'the profile does not download',
      (url: URL) =>
        url.pathname === '/User/UserCLogin'
          ? { data: JSON.stringify({ rt: true, msg: [product()] }) }
          : { error: 'dial tcp: connection refused' },
    ],
  ])('keeps the user signed in and reports a failure when %s', async (_, answer) => {
    const { user, outcome } = await reloadWith(answer)
    expect(outcome).toBe('failed')
    expect(user.isLogin).toBe(true)
    expect(takeSignOutReason()).toBe('')
  })
})
