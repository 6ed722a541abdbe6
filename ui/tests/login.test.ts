import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { BUILTIN_LOGIN_ERRORS, isLoginError, translateLoginError } from '@/modules/login/translator'
import Login from '@/modules/login/Login.vue'
import { useUserState } from '@/state/user'
import { PREFERRED_ENDPOINT_KEY } from '@/api/provider'
import { runtime } from '@/runtime'
import { toasts } from '@/utils/notification'
import { LocalApp, providerAnswer, srvRecord } from './localApp'
import { createHarness, flush } from './harness'
import { product } from './products'

let app: LocalApp

beforeEach(() => {
  app = new LocalApp()
  app.srv.set('api', [srvRecord('api.example', 443)])
  vi.stubGlobal('fetch', app.fetch)
})
afterEach(() => vi.unstubAllGlobals())

describe('login-error translation', () => {
  const remote = {
    table: { 账户已冻结: 'error.login.disabled', 账户不存在: 'error.login.others' },
    loading: false,
  }

  it.each([
    ['error.login.no-profile', 'error.login.no-profile'],
    ['error.credential.unavailable', 'error.credential.unavailable'],
    ['账户已冻结', 'error.login.disabled'], // remote table
    ['账户不存在', 'error.login.others'], // the remote table is asked first
    ['请首先激活账户', 'error.login.require-activate'],
    ['账户已停用', 'error.login.disabled'],
    ['账户邮箱或密码错误，请检查后重试', 'error.login.credential'],
    ['账户或密码错误，请检查后重试', 'error.login.credential'],
    ['dial tcp: i/o timeout', 'error.login.others'],
  ])('%s gives %s', (input, key) => {
    expect(translateLoginError(input, 'a@b.c', remote)).toBe(key)
  })

  it('uses the built-in table while the remote one has not loaded', () => {
    expect(translateLoginError('账户不存在', 'a@b.c', { loading: true })).toBe(
      'error.login.credential',
    )
    expect(Object.keys(BUILTIN_LOGIN_ERRORS)).toHaveLength(5)
  })

  it.each([
    ['error.login.credential', true],
    ['error.login.disabled', true],
    ['error.login.no-profile', true],
    ['error.login.others', false],
    ['error.credential.unavailable', false],
    ['something else', false],
  ])('isLoginError(%s) is %s', (key, expected) => {
    expect(isLoginError(key)).toBe(expected)
  })
})

describe('user store', () => {
  it('signs in, keeps the password in the credential store and never in the state store', async () => {
    createHarness()
    const user = useUserState()
    await user.restored
    app.remote = () => providerAnswer(true, [product(), product({ MsId: 7 })])
    await user.login({ email: 'a@b.c', password: 'secret' })
    await flush()
    expect(user.isLogin).toBe(true)
    expect(user.profiles).toHaveLength(2)
    expect(app.credentials.get('a@b.c')).toBe('secret')
    const record = JSON.parse(app.state.get('app.state.user')!)
    expect(record).toEqual({ email: 'a@b.c', profiles: user.profiles, currentProfile: 0 })
    expect(JSON.stringify([...app.state.values()])).not.toContain('secret')

    await user.logout()
    await flush()
    expect(app.credentials.has('a@b.c')).toBe(false)
    expect(user.$state).toEqual({ email: '', password: '', profiles: [], currentProfile: 0 })
  })

  it.each([
    ['an empty product list', () => providerAnswer(true, []), 'error.login.no-profile'],
    ['a provider text', () => providerAnswer(false, '账户不存在'), '账户不存在'],
    ['an answer that is no JSON', () => ({ data: '<html>' }), 'error.login.others'],
  ])('fails on %s and changes nothing', async (_, answer, text) => {
    createHarness()
    const user = useUserState()
    await user.restored
    app.remote = answer
    await expect(user.login({ email: 'a@b.c', password: 'x' })).rejects.toThrow(text)
    expect(user.email).toBe('')
    expect(app.credentials.size).toBe(0)
  })

  it('refuses to sign in when no credential store is reachable', async () => {
    createHarness()
    const user = useUserState()
    await user.restored
    app.credentialStoreAvailable = false
    app.remote = () => providerAnswer(true, [product()])
    await expect(user.login({ email: 'a@b.c', password: 'x' })).rejects.toThrow(
      'error.credential.unavailable',
    )
    expect(user.isLogin).toBe(false)
    expect(app.state.has('app.state.user')).toBe(false)
  })

  it('restores the password from the credential store', async () => {
    app.state.set(
      'app.state.user',
      JSON.stringify({ email: 'a@b.c', profiles: [product()], currentProfile: 0 }),
    )
    app.credentials.set('a@b.c', 'secret')
    createHarness()
    const user = useUserState()
    await user.restored
    expect(user.password).toBe('secret')
    expect(user.isLogin).toBe(true)
  })

  it('moves the password of an old record into the credential store, then drops it from the record', async () => {
    const old = { email: 'a@b.c', password: 'secret', profiles: [product()], currentProfile: 0 }
    app.state.set('app.state.user', JSON.stringify(old))
    createHarness()
    const user = useUserState()
    await user.restored
    await flush()
    expect(user.isLogin).toBe(true)
    expect(app.credentials.get('a@b.c')).toBe('secret')
    const credentialWrite = app.calls.findIndex(
      (c) => c.method === 'PUT' && c.path.startsWith('/api/credential/'),
    )
    const recordWrite = app.calls.findIndex(
      (c) => c.method === 'PUT' && c.path === '/api/state/app.state.user',
    )
    expect(credentialWrite).toBeGreaterThan(-1)
    expect(recordWrite).toBeGreaterThan(credentialWrite)
    expect(JSON.parse(app.state.get('app.state.user')!)).not.toHaveProperty('password')
  })

  it('stays signed out when the credential store cannot be read', async () => {
    app.state.set(
      'app.state.user',
      JSON.stringify({ email: 'a@b.c', profiles: [product()], currentProfile: 0 }),
    )
    app.credentialStoreAvailable = false
    createHarness()
    const user = useUserState()
    await user.restored
    expect(user.isLogin).toBe(false)
  })
})

describe('sign-in screen', () => {
  async function mountLogin(language = 'en') {
    const harness = createHarness(language)
    await useUserState().restored
    await harness.router.push('/login')
    const wrapper = mount(Login, { global: { plugins: harness.plugins }, attachTo: document.body })
    return { wrapper, router: harness.router }
  }

  it('signs in by phone with region 852 and goes on to the dashboard', async () => {
    app.remote = (url) =>
      url.pathname === '/User/UserCLogin'
        ? providerAnswer(true, [product()])
        : { status: 404, data: '' }
    const { wrapper, router } = await mountLogin()
    await wrapper.get('[data-test="tab-phone"]').trigger('click')
    await wrapper.get('[data-test="region-button"]').trigger('click')
    await wrapper.get('[data-country="hong-kong-sar-china"]').trigger('click')
    await wrapper.get('[data-test="phone"]').setValue('61234567')
    await wrapper.get('[data-test="password"]').setValue('pw')
    await wrapper.get('[data-test="password"]').trigger('keydown', { key: 'Enter' })
    await vi.waitFor(() => expect(router.currentRoute.value.name).toBe('DashboardIndex'))
    const login = app
      .relayed()
      .map((u) => new URL(u))
      .find((u) => u.pathname === '/User/UserCLogin')!
    expect(login.searchParams.get('username')).toBe('852.61234567')
    expect(app.state.get('__user.cached')).toBe('852.61234567')
    expect(app.state.get(PREFERRED_ENDPOINT_KEY)).toBe('https://api.example:443')
    wrapper.unmount()
  })

  it.each([
    [
      'en',
      providerAnswer(false, '账户不存在'),
      'The account or password you provided is incorrect.',
    ],
    ['zh-CN', providerAnswer(false, '账户不存在'), '你输入的账户或密码不正确。'],
    ['en', providerAnswer(true, []), 'Your account needs at least one active plan to use the app.'],
  ])('shows the translated failure (%s)', async (language, answer, text) => {
    app.remote = (url) => (url.pathname === '/User/UserCLogin' ? answer : { status: 404, data: '' })
    const { wrapper } = await mountLogin(language)
    await wrapper.get('[data-test="email"]').setValue('a@b.c')
    await wrapper.get('[data-test="password"]').setValue('wrong')
    await wrapper.get('[data-test="login"]').trigger('click')
    await vi.waitFor(() => expect(wrapper.find('[data-test="login-error"]').text()).toBe(text))
    wrapper.unmount()
  })

  it('opens the password reset, or says why it cannot', async () => {
    const opened = vi.spyOn(runtime(), 'openURL').mockResolvedValue(undefined)
    const { wrapper } = await mountLogin()
    await wrapper.get('[data-test="reset"]').trigger('click')
    await vi.waitFor(() =>
      expect(toasts.map((toast) => [toast.type, toast.title])).toEqual([
        ['error', 'page.login.reset.failed'],
      ]),
    )
    expect(opened).not.toHaveBeenCalled()

    app.srv.set('web_redirector', [srvRecord('go.example', 443)])
    app.remote = () => ({ data: 'pong' })
    await wrapper.get('[data-test="reset"]').trigger('click')
    await vi.waitFor(() =>
      expect(opened).toHaveBeenCalledWith('https://go.example:443/User/RsetPassword'),
    )
    wrapper.unmount()
    toasts.splice(0)
  })

  it('shows that no credential store is available', async () => {
    app.credentialStoreAvailable = false
    app.remote = () => providerAnswer(true, [product()])
    const { wrapper } = await mountLogin()
    await wrapper.get('[data-test="email"]').setValue('a@b.c')
    await wrapper.get('[data-test="password"]').setValue('pw')
    await wrapper.get('[data-test="login"]').trigger('click')
    await vi.waitFor(() =>
      expect(wrapper.find('[data-test="login-error"]').text()).toContain('credential store'),
    )
    wrapper.unmount()
  })

  it('offers the demo account only when the settings name one, and fills it in', async () => {
    const plain = await mountLogin()
    expect(plain.wrapper.find('[data-test="demo-account"]').exists()).toBe(false)
    plain.wrapper.unmount()

    vi.stubGlobal('__VARNIX_SETTINGS__', {
      demo_account: { login: 'demo@nuvrel.test', password: 'demo pass' },
    })
    const { wrapper } = await mountLogin()
    await wrapper.get('[data-test="tab-phone"]').trigger('click')
    expect(wrapper.get('[data-test="demo-account"]').text()).toContain('demo@nuvrel.test')
    await wrapper.get('[data-test="demo-fill"]').trigger('click')
    expect(wrapper.get<HTMLInputElement>('[data-test="email"]').element.value).toBe(
      'demo@nuvrel.test',
    )
    expect(wrapper.get<HTMLInputElement>('[data-test="password"]').element.value).toBe('demo pass')
    wrapper.unmount()
  })
})
