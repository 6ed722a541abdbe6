// The page by keyboard alone, and the names that assistive technology reads.
import type { Page } from '@playwright/test'
import { catalogues, expect, openAccount, signIn, test } from './support/fixtures'

const { en, zh } = catalogues

/** The data-test name of the focused element. */
const focused = (page: Page) =>
  page.evaluate(() => document.activeElement?.getAttribute('data-test') ?? '')

/** Presses Tab until the element with that data-test name has the focus. */
async function tabTo(page: Page, name: string) {
  for (let presses = 0; presses < 30; presses++) {
    if ((await focused(page)) === name) return
    await page.keyboard.press('Tab')
  }
  throw new Error(`Tab never reached ${name}`)
}

test('the sign-out dialog by keyboard alone: it takes the focus, keeps Tab inside and closes on Escape', async ({
  page,
}) => {
  await signIn(page)
  await openAccount(page)
  await tabTo(page, 'logout')
  await page.keyboard.press('Enter')
  const dialog = page.getByRole('dialog', { name: en['page.dashboard.account.logout.title'] })
  await expect(dialog).toBeVisible()
  // The harmless choice has the focus first.
  await expect(dialog.getByTestId('cancel-logout')).toBeFocused()
  const inside = () => dialog.evaluate((element) => element.contains(document.activeElement))
  for (const key of ['Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
    await page.keyboard.press(key)
    expect(await inside(), `focus after ${key}`).toBe(true)
  }
  await page.keyboard.press('Escape')
  await expect(dialog).toBeHidden()
  await expect(page.getByTestId('logout')).toBeFocused()

  await page.keyboard.press('Enter')
  await expect(dialog).toBeVisible()
  await page.keyboard.press('Tab')
  await expect(dialog.getByTestId('confirm-logout')).toBeFocused()
  await page.keyboard.press('Enter')
  await expect(page).toHaveURL(/\/login$/)
})

test('the region menu follows the arrow keys and closes on Escape', async ({ page }) => {
  await page.goto('/login')
  await page.getByTestId('tab-email').focus()
  await page.keyboard.press('ArrowRight')
  await expect(page.getByTestId('tab-phone')).toBeFocused()
  await expect(page.getByTestId('tab-phone')).toHaveAttribute('aria-selected', 'true')

  const button = page.getByTestId('region-button')
  await button.focus()
  await page.keyboard.press('ArrowDown')
  const menu = page.getByTestId('region-menu')
  await expect(menu).toBeVisible()
  await expect(menu.locator('[data-country="china"]')).toBeFocused()
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('ArrowDown')
  await expect(menu.locator('[data-country="canada"]')).toBeFocused()
  await page.keyboard.press('Escape')
  await expect(menu).toBeHidden()
  await expect(button).toBeFocused()
  await expect(button).toContainText('+86')

  await page.keyboard.press('Enter')
  await page.keyboard.press('End')
  await expect(menu.locator('[data-country="taiwan"]')).toBeFocused()
  await page.keyboard.press('ArrowUp')
  await page.keyboard.press('Enter')
  await expect(menu).toBeHidden()
  await expect(button).toBeFocused()
  await expect(button).toContainText('+853')
  await expect(button).toHaveAccessibleName(
    `${en['page.login.input.region']}: ${en['country.name.macau-sar-china']} (+853)`,
  )
})

test.describe('in Chinese', () => {
  test.use({ locale: 'zh-CN' })

  test('the document language follows the texts, and icon buttons have names and tooltips', async ({
    page,
  }) => {
    await page.goto('/login')
    await expect(page.locator('html')).toHaveAttribute('lang', 'zh-CN')
    await signIn(page)
    await openAccount(page)
    for (const [test, name] of [
      ['reload', zh['components.profiles.reload']],
      ['logout', zh['page.dashboard.account.logout.button']],
    ]) {
      const button = page.getByTestId(test)
      await expect(button).toHaveAccessibleName(name)
      await expect(button).toHaveAttribute('title', name)
    }
  })
})

test('the document language is English for English texts', async ({ page }) => {
  await page.goto('/login')
  await expect(page.locator('html')).toHaveAttribute('lang', 'en')
})
