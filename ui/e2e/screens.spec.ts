// Pictures of the screens in both languages at the window's size, kept with the run's artifacts
// for a person to look at: sign-in (empty, refused, incomplete, waiting on a slow network, signed
// out by the provider, the region menu), the account screen (short and long, a failed reload) and
// its sign-out dialog.
import { picture } from './support/artifacts'
import {
  accounts,
  catalogues,
  expect,
  fillEmailSignIn,
  manyProducts,
  openAccount,
  signIn,
  test,
  waitForEntryReload,
  homeAfterSignIn,
  languages,
} from './support/fixtures'

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale })
    const texts = catalogues[language]

    test('the sign-in and account screens', async ({ page }) => {
      await page.goto('/login')
      await expect(page.getByTestId('login')).toHaveText(texts['page.login.button'])
      await picture(page, `signin-${language}`)

      await fillEmailSignIn(page, { ...accounts.alice, password: 'wrong horse' })
      await expect(page.getByTestId('login-error')).toHaveText(texts['error.login.credential'])
      await picture(page, `signin-refused-${language}`)

      await signIn(page)
      await openAccount(page)
      await expect(
        page.getByRole('heading', { name: texts['components.profiles.header'] }),
      ).toBeVisible()
      await picture(page, `account-${language}`)

      await page.getByTestId('logout').click()
      await expect(
        page.getByRole('dialog', { name: texts['page.dashboard.account.logout.title'] }),
      ).toBeVisible()
      await picture(page, `signout-dialog-${language}`)
    })

    test('the sign-in form, incomplete and with the region menu', async ({ page }) => {
      await page.goto('/login')
      await page.getByTestId('login').click()
      await expect(page.getByTestId('login-error')).toHaveText(texts['page.login.required.email'])
      await picture(page, `signin-required-${language}`)

      await page.getByTestId('tab-phone').click()
      await page.getByTestId('region-button').press('ArrowDown')
      await page.keyboard.press('ArrowDown')
      await expect(page.getByTestId('region-menu')).toBeVisible()
      await picture(page, `signin-region-menu-${language}`)
    })

    test('waiting on a slow network, a failed reload and a refused account', async ({
      page,
      stack,
    }) => {
      test.setTimeout(120_000)
      for (const name of ['api-a.nuvrel.test', 'api-b.nuvrel.test']) {
        await stack.world.control('host', { name, mode: 'dead', delay_ms: 0 })
      }
      await fillEmailSignIn(page, accounts.alice)
      await expect(page.getByTestId('slow-network')).toHaveText(texts['network.slow'], {
        timeout: 15_000,
      })
      await picture(page, `signin-slow-${language}`)
      await expect(page).toHaveURL(homeAfterSignIn(stack), { timeout: 30_000 })
      for (const name of ['api-a.nuvrel.test', 'api-b.nuvrel.test']) {
        await stack.world.control('host', { name, mode: 'normal', delay_ms: 0 })
      }

      await openAccount(page)
      await waitForEntryReload(stack)
      await stack.world.setUpstreams('dead')
      await page.getByTestId('reload').click()
      await expect(page.locator('#notification')).toContainText(
        texts['user.profile.refresh.failed.title'],
        { timeout: 15_000 },
      )
      await picture(page, `reload-failed-${language}`)

      await stack.world.setUpstreams('normal')
      await stack.world.control('account', { ...accounts.alice, state: 'disabled', products: [] })
      await page.getByTestId('reload').click() // runs 10 s after the previous click
      await expect(page).toHaveURL(/\/login$/, { timeout: 30_000 })
      await expect(page.getByTestId('login-error')).toBeVisible()
      await expect(page.locator('#notification')).toBeEmpty({ timeout: 10_000 })
      await picture(page, `signin-signed-out-${language}`)
    })

    test('an account with many products', async ({ page, stack }) => {
      await stack.world.control('account', manyProducts)
      await signIn(page, manyProducts)
      await openAccount(page)
      await picture(page, `account-long-${language}`)
      const list = page.getByTestId('profile-list')
      await list.evaluate((element) => element.scrollTo(0, element.scrollHeight))
      await picture(page, `account-long-scrolled-${language}`)
    })
  })
}
