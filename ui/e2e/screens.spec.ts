// Pictures of the screens in both languages at the window's size, kept with the run's artifacts
// for a person to look at: sign-in (empty and refused), the account screen and its sign-out dialog.
import path from 'node:path'
import type { Page } from '@playwright/test'
import { artifactsDir } from './support/artifacts'
import {
  accounts,
  catalogues,
  expect,
  fillEmailSignIn,
  openAccount,
  signIn,
  test,
} from './support/fixtures'

const languages = [
  { language: 'en', locale: 'en-US' },
  { language: 'zh', locale: 'zh-CN' },
] as const

async function picture(page: Page, name: string) {
  await page.evaluate(() => document.fonts.ready)
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), animations: 'disabled' })
}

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
      await expect(page.getByText(texts['page.dashboard.account.logout.title'])).toBeVisible()
      await picture(page, `signout-dialog-${language}`)
    })
  })
}
