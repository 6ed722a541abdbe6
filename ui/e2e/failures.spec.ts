// What the user sees when the network or the provider fails: how long until the page says so,
// that it shows it is working meanwhile, that the fail-over moves past a broken endpoint, and that
// a reload reports success only when it succeeded.
import {
  accounts,
  catalogues,
  expect,
  fillEmailSignIn,
  openAccount,
  signIn,
  test,
  waitForEntryReload,
  homeAfterSignIn,
} from './support/fixtures'

const { en } = catalogues

/** The longest wait for the page to say that the network is dead. */
const DEAD_NETWORK_LIMIT_MS = 12_000

const toasts = (page: import('@playwright/test').Page) => page.locator('#notification')

test('with every DNS upstream dead, the sign-in says so within 12 s and shows it is working meanwhile', async ({
  page,
  stack,
}) => {
  await stack.world.setUpstreams('dead')
  await page.goto('/login')
  await page.getByTestId('email').fill(accounts.alice.login)
  await page.getByTestId('password').fill(accounts.alice.password)
  const started = Date.now()
  await page.getByTestId('login').click()
  const button = page.getByTestId('login')
  await expect(button).toHaveText(en['page.login.button.running'])
  await expect(button.getByTestId('spinner')).toBeVisible()
  await expect(button).toBeDisabled()
  await expect(page.getByTestId('login-error')).toHaveText(en['error.login.others'], {
    timeout: DEAD_NETWORK_LIMIT_MS,
  })
  const seconds = (Date.now() - started) / 1000
  console.log(`sign-in with every DNS upstream dead: the error after ${seconds.toFixed(1)} s`)
  expect(seconds * 1000).toBeLessThan(DEAD_NETWORK_LIMIT_MS)
  await expect(button).toHaveText(en['page.login.button'])
  await expect(button.getByTestId('spinner')).toHaveCount(0)
})

test.describe('sign-in alone', () => {
  // Without a daemon the sign-in ends on the installation screen: no dashboard reload adds logins.
  test.use({ daemon: false })

  test('a slow fail-over says that the network is slow, then signs in', async ({ page, stack }) => {
    // The first two API hosts take connections and never answer: each costs the relay's time limit.
    for (const name of ['api-a.nuvrel.test', 'api-b.nuvrel.test']) {
      await stack.world.control('host', { name, mode: 'dead', delay_ms: 0 })
    }
    await fillEmailSignIn(page, accounts.alice)
    await expect(page.getByTestId('slow-network')).toHaveText('')
    await expect(page.getByTestId('slow-network')).toHaveText(en['network.slow'], {
      timeout: 15_000,
    })
    await expect(page).toHaveURL(homeAfterSignIn(stack), { timeout: 30_000 })
    const logins = stack.world.requests().filter((r) => r.path === '/User/UserCLogin')
    expect(logins.map((r) => r.host)).toEqual(['api-c.nuvrel.test'])
  })

  for (const { mode, answer } of [
    { mode: 'error', answer: 502 },
    { mode: 'garbage', answer: 200 },
  ]) {
    test(`an API host answering ${mode === 'error' ? 'HTTP 502' : 'a body that is no provider answer'} is passed over`, async ({
      page,
      stack,
    }) => {
      await stack.world.control('host', { name: 'api-a.nuvrel.test', mode, delay_ms: 0 })
      await signIn(page)
      const logins = stack.world.requests().filter((r) => r.path === '/User/UserCLogin')
      expect(logins).toEqual([
        { host: 'api-a.nuvrel.test', path: '/User/UserCLogin', status: answer },
        { host: 'api-b.nuvrel.test', path: '/User/UserCLogin', status: 200 },
      ])
    })
  }
})

test('a reload shows success only when it succeeded, and why it failed otherwise', async ({
  page,
  stack,
}) => {
  await signIn(page)
  await openAccount(page)
  await page.getByTestId('reload').click()
  await expect(toasts(page)).toContainText(en['user.profile.refresh.success.body'])
  await expect(toasts(page)).not.toContainText(en['user.profile.refresh.success.body'])

  await stack.world.setUpstreams('dead')
  // The reload button takes one click per 10 s.
  await page.waitForTimeout(10_000)
  const started = Date.now()
  await page.getByTestId('reload').click()
  await expect(page.getByTestId('reload')).toHaveAttribute('aria-busy', 'true')
  await expect(toasts(page)).toContainText(en['user.profile.refresh.failed.title'], {
    timeout: DEAD_NETWORK_LIMIT_MS,
  })
  console.log(
    `reload with every DNS upstream dead: the error after ${(Date.now() - started) / 1000} s`,
  )
  await expect(toasts(page)).toContainText(en['network.unreachable'])
  await expect(toasts(page)).not.toContainText(en['user.profile.refresh.success.body'])
  await expect(page).toHaveURL(/\/dashboard\/account$/)
})

test('a reload of an account disabled meanwhile signs out and says why', async ({
  page,
  stack,
}) => {
  await signIn(page)
  await openAccount(page)
  await waitForEntryReload(stack)
  await stack.world.control('account', { ...accounts.alice, state: 'disabled', products: [] })
  // The dashboard's own reload on entry has already run; the button's first click reloads at once.
  await page.getByTestId('reload').click()
  await expect(page).toHaveURL(/\/login$/)
  await expect(page.getByTestId('login-error')).toHaveText(
    en['page.login.signed-out'].replace('{reason}', en['error.login.disabled']),
  )
  await expect(toasts(page)).not.toContainText(en['user.profile.refresh.success.body'])
})
