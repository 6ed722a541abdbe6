// Signing in against the world's provider: both tabs, the provider's refusals as the user reads
// them, and the endpoint that answered last being asked first next time.
import type { Page } from '@playwright/test'
import {
  accounts,
  catalogues,
  expect,
  fillEmailSignIn,
  openAccount,
  signIn,
  signOut,
  test,
  type Account,
  homeAfterSignIn,
} from './support/fixtures'

const { en } = catalogues

async function fillPhoneSignIn(page: Page, country: string, number: string, password: string) {
  await page.goto('/login')
  await page.getByTestId('tab-phone').click()
  await page.getByTestId('region-button').click()
  await page.locator(`[data-country="${country}"]`).click()
  await page.getByTestId('phone').fill(number)
  await page.getByTestId('password').fill(password)
  await page.getByTestId('login').click()
}

test('signs in by e-mail', async ({ page, stack }) => {
  await signIn(page, accounts.alice)
  expect(stack.world.requests()).toContainEqual({
    host: 'api-a.nuvrel.test',
    path: '/User/UserCLogin',
    status: 200,
  })
})

test('signs in by phone with the region code in front of the number', async ({ page, stack }) => {
  await fillPhoneSignIn(page, 'hong-kong-sar-china', '61234567', accounts.hongKong.password)
  await expect(page).toHaveURL(homeAfterSignIn(stack))
  await openAccount(page)
  await expect(page.getByText(accounts.hongKong.login)).toBeVisible()
  await expect(page.getByTestId('profile')).toHaveText(/香港专线 HK Line/)
})

const refusals: { name: string; account: Account; shown: string }[] = [
  {
    name: 'a wrong password',
    account: { login: accounts.alice.login, password: 'wrong horse' },
    shown: en['error.login.credential'],
  },
  {
    name: 'an account the provider does not know ("账户不存在")',
    account: { login: 'nobody@example.com', password: 'anything' },
    shown: en['error.login.credential'],
  },
  {
    name: 'an account without products',
    account: accounts.empty,
    shown: en['error.login.no-profile'],
  },
]

for (const { name, account, shown } of refusals) {
  test(`refuses ${name} with a text for the user`, async ({ page, request }) => {
    await fillEmailSignIn(page, account)
    await expect(page.getByTestId('login-error')).toHaveText(shown)
    await expect(page).toHaveURL(/\/login$/)
    // Nothing of a refused sign-in reaches the credential store.
    const stored = await request.get(`/api/credential/${encodeURIComponent(account.login)}`)
    expect(await stored.json()).toEqual({ data: '' })
  })
}

test('a wrong password by phone gets the same text', async ({ page }) => {
  await fillPhoneSignIn(page, 'hong-kong-sar-china', '61234567', 'not-the-password')
  await expect(page.getByTestId('login-error')).toHaveText(en['error.login.credential'])
})

test('the endpoint that answered is asked first next time, without an SRV lookup', async ({
  page,
  stack,
}) => {
  // The first SRV target drops the connection (the world logs no answer), so the sign-in moves
  // on to the second, which is remembered.
  await stack.world.control('host', { name: 'api-a.nuvrel.test', mode: 'refuse', delay_ms: 0 })
  await signIn(page)
  const logins = () => stack.world.requests().filter((r) => r.path === '/User/UserCLogin')
  // (The dashboard's reload on entry signs in once more, at the same endpoint.)
  const hosts = (from = 0) => [
    ...new Set(
      logins()
        .slice(from)
        .map((r) => r.host),
    ),
  ]
  expect(hosts()).toEqual(['api-b.nuvrel.test'])

  // With the first target back, a fresh lookup would pick it again; the remembered one is used.
  await signOut(page)
  await stack.world.control('host', { name: 'api-a.nuvrel.test', mode: 'normal', delay_ms: 0 })
  // Lookups before the sign-in's first provider request (the profile download on the dashboard
  // that follows looks its hosts up, as it always does).
  const lookups: string[] = []
  let asked = false
  page.on('request', (r) => {
    if (r.url().includes('/api/cors/')) asked = true
    if (r.url().includes('/api/dns/srv') && !asked) lookups.push(r.url())
  })
  const before = logins().length
  await signIn(page)
  expect(hosts(before)).toEqual(['api-b.nuvrel.test'])
  expect(lookups).toEqual([])
})

test('empty fields are refused on the page, the empty one marked and focused', async ({
  page,
  stack,
}) => {
  await page.goto('/login')
  await page.getByTestId('login').click()
  await expect(page.getByTestId('login-error')).toHaveText(en['page.login.required.email'])
  await expect(page.getByTestId('email')).toHaveAttribute('aria-invalid', 'true')
  await expect(page.getByTestId('email')).toBeFocused()

  await page.getByTestId('email').fill(accounts.alice.login)
  await expect(page.getByTestId('email')).not.toHaveAttribute('aria-invalid', 'true')
  await page.getByTestId('login').click()
  await expect(page.getByTestId('login-error')).toHaveText(en['page.login.required.password'])
  await expect(page.getByTestId('password')).toHaveAttribute('aria-invalid', 'true')
  await expect(page.getByTestId('password')).toBeFocused()

  await page.getByTestId('tab-phone').click()
  await page.getByTestId('password').fill('something')
  await page.getByTestId('password').press('Enter')
  await expect(page.getByTestId('login-error')).toHaveText(en['page.login.required.phone'])
  await expect(page.getByTestId('phone')).toHaveAttribute('aria-invalid', 'true')
  expect(stack.world.requests().filter((r) => r.path === '/User/UserCLogin')).toEqual([])
})

test('Enter in the login field moves on to the password, Enter there signs in', async ({
  page,
  stack,
}) => {
  await page.goto('/login')
  await page.getByTestId('email').fill(accounts.alice.login)
  await page.getByTestId('email').press('Enter')
  await expect(page.getByTestId('password')).toBeFocused()
  await page.keyboard.type(accounts.alice.password)
  await page.keyboard.press('Enter')
  await expect(page).toHaveURL(homeAfterSignIn(stack))
})

test('after a phone sign-in and sign-out the form is back on the phone tab and region', async ({
  page,
  stack,
}) => {
  await fillPhoneSignIn(page, 'hong-kong-sar-china', '61234567', accounts.hongKong.password)
  await expect(page).toHaveURL(homeAfterSignIn(stack))
  await signOut(page)
  await expect(page.getByTestId('tab-phone')).toHaveAttribute('aria-selected', 'true')
  await expect(page.getByTestId('region-button')).toContainText('+852')
  // The page loaded afresh opens the same way.
  await page.reload()
  await expect(page.getByTestId('phone')).toBeVisible()
  await expect(page.getByTestId('region-button')).toContainText('+852')
})

test('an error alert leaves the form where it is', async ({ page }) => {
  await page.goto('/login')
  const places = async () =>
    Promise.all(
      ['tab-email', 'email', 'password', 'login'].map(
        async (name) => (await page.getByTestId(name).boundingBox())?.y,
      ),
    )
  const before = await places()
  await fillEmailSignIn(page, { login: accounts.alice.login, password: 'wrong horse' })
  await expect(page.getByTestId('login-error')).toHaveText(en['error.login.credential'])
  expect(await places()).toEqual(before)
})
