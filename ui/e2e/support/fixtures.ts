// The test fixture: every test gets a stack of its own (world, keyring, dev host), and its pages
// open on the dev host. The stack is stopped after the test whatever the outcome.
import { test as base, expect, type Page } from '@playwright/test'
import en from '../../src/locales/en'
import zh from '../../src/locales/zh'
import { startStack, type Stack } from './stack'

export { expect }

export const test = base.extend<{ stack: Stack; daemon: boolean; installable: boolean }>({
  /** Whether the stack runs the service daemon (and so the core); `test.use({daemon: false})`. */
  daemon: [true, { option: true }],
  /** Without a daemon, whether the app can install one (`startStack`'s option). */
  installable: [false, { option: true }],
  stack: async ({ daemon, installable }, use, testInfo) => {
    const stack = await startStack(testInfo.outputPath('stack'), { daemon, installable })
    try {
      await use(stack)
    } finally {
      await stack.stop()
    }
  },
  baseURL: async ({ stack }, use) => use(stack.url),
  // No password and no provider URL query (it carries the password) may reach the console.
  page: async ({ page }, use) => {
    const messages: string[] = []
    page.on('console', (message) => messages.push(message.text()))
    page.on('pageerror', (error) => messages.push(String(error)))
    await use(page)
    const secrets = ['pwd=', ...Object.values(accounts).map((account) => account.password)]
    const leaks = messages.filter((text) => secrets.some((secret) => text.includes(secret)))
    expect(leaks, 'console messages with a secret').toEqual([])
  },
})

/** The texts of the page's catalogues, to find elements by what a user reads. */
export const catalogues = { en, zh }

/** The page's languages, each with the browser locale that selects it: screens are pictured in both. */
export const languages = [
  { language: 'en', locale: 'en-US' },
  { language: 'zh', locale: 'zh-CN' },
] as const

export interface Account {
  login: string
  password: string
}

/** Accounts of the default world scenario. */
export const accounts = {
  alice: { login: 'alice@example.com', password: 'correct horse' },
  hongKong: { login: '852.61234567', password: 'hk-pass-852' },
  empty: { login: 'empty@example.com', password: 'no products' },
} satisfies Record<string, Account>

/** An account that the default scenario lacks: many products, long names, far-off dates. */
export const manyProducts = {
  login: 'a-very-long-login-name.for-testing@example.com',
  password: 'so many plans',
  products: Array.from({ length: 9 }, (_, index) => ({
    MsId: 5000 + index,
    ProName: `超长名称的企业级全球加速专线套餐 Enterprise Global Line ${index + 1}`,
    Balance: 123456789,
    EndTime: '2099-12-31 23:59:59',
    NextDueTime: '2099-01-01 00:00:00',
    LimitTraffic: 1000,
    UsedTraffic: 12.5 * index,
    Maxspeed: 1000,
    profile: 'proxies: []\n',
  })),
}

/** Waits until the reload that entering the dashboard starts has downloaded its profile. */
export async function waitForEntryReload(stack: Stack) {
  await expect
    .poll(() => stack.world.requests().some((r) => r.path.startsWith('/link/')), {
      timeout: 30_000,
    })
    .toBe(true)
}

export async function fillEmailSignIn(page: Page, { login, password }: Account) {
  await page.goto('/login')
  await page.getByTestId('email').fill(login)
  await page.getByTestId('password').fill(password)
  await page.getByTestId('login').click()
}

/** The screen after a sign-in: the connection home, or the daemon's installation without one. */
export function homeAfterSignIn(stack: Stack): RegExp {
  return stack.daemon ? /\/dashboard\/index$/ : /\/install-service$/
}

/** Signs in and waits for the screen after the sign-in. */
export async function signIn(page: Page, account: Account = accounts.alice) {
  await fillEmailSignIn(page, account)
  await expect(page).toHaveURL(/\/(dashboard\/index|install-service)$/)
}

/** Opens the account screen and waits until it lists the account's products. */
export async function openAccount(page: Page) {
  // Inside the dashboard through its navigation: a page load would start another entry reload.
  if (page.url().includes('/dashboard/')) {
    await page.getByRole('button', { name: /^(Account|账户)$/ }).click()
    await expect(page).toHaveURL(/\/dashboard\/account$/)
  } else {
    await page.goto('/dashboard/account')
  }
  await expect(page.getByTestId('profile').first()).toBeVisible()
}

/** Signs out through the account screen's dialog. */
export async function signOut(page: Page) {
  await openAccount(page)
  await page.getByTestId('logout').click()
  await page.getByTestId('confirm-logout').click()
  await expect(page).toHaveURL(/\/login$/)
}
