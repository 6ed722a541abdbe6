// The update window's screens fed by the app's Linux updater against the world's signed feed:
// the notice with version and notes, a tampered package refused, a trusted one ready to install.
import type { Page } from '@playwright/test'
import { picture } from './support/artifacts'
import { catalogues, expect, test, languages } from './support/fixtures'
import type { Stack } from './support/stack'

/** The size the page last asked the app to give the update window ("app:update:resize"). */
async function askedWindowSize(stack: Stack): Promise<{ width: number; height: number }> {
  const record = (await (await fetch(`${stack.url}__varnix/record`)).json()) as {
    received: { type: string; event?: string; data?: unknown }[]
  }
  const asked = record.received.filter((message) => message.event === 'app:update:resize').at(-1)
  const data = Array.isArray(asked?.data) ? asked.data[0] : asked?.data
  const { x, y } = JSON.parse(String(data)) as { x: number; y: number }
  return { width: x, height: y }
}

/** A picture of the update window at the size its page asked for. */
async function windowPicture(page: Page, stack: Stack, name: string) {
  await page.setViewportSize(await askedWindowSize(stack))
  await picture(page, name)
}

const release = (tamper: boolean) => ({
  version: '900',
  short_version: '1.4.0',
  title: 'Nuvrel Network 1.4.0',
  description:
    '<h3>What is new</h3><ul><li>Faster nodes</li><li onclick="alert(1)">Fixes</li></ul>',
  pub_date: 'Mon, 03 Feb 2025 09:30:00 +0800',
  package: { name: 'nuvrel-network_1.4.0_amd64.deb', size: 200000, tamper },
})

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale, daemon: false })
    const texts = catalogues[language]

    test('a found update, a tampered package refused, a trusted one ready', async ({
      page,
      stack,
    }) => {
      await stack.world.control('releases', { releases: [release(true)] })
      await page.goto('/software-update/index')
      await expect(page.getByTestId('update-notice')).toBeVisible()
      const check = await page.request.post('/api/upgrade/check', {
        data: { background: true, force: false },
      })
      expect(check.status()).toBe(200)
      await expect(page.getByTestId('update-versions')).toContainText('1.4.0')
      await expect(page.getByTestId('update-versions')).toContainText('1.3.7')
      const notes = page.getByTestId('release-notes')
      await expect(notes.locator('h3')).toHaveText('What is new')
      expect(await notes.innerHTML()).not.toContain('onclick')
      await windowPicture(page, stack, `update-notice-${language}`)

      // The download screen asks for the package again; the tampered bytes are refused.
      await page.getByTestId('install-update').click()
      await expect(page).toHaveURL(/\/software-update\/install$/)
      await expect(page.getByTestId('download-error')).toContainText(
        'The downloaded update is not signed by the publisher',
        { timeout: 30_000 },
      )
      await expect(page.getByTestId('update-download')).toContainText(
        texts['update.ui.install.download-failed'],
      )
      await windowPicture(page, stack, `update-refused-${language}`)

      await stack.world.control('releases', { releases: [release(false)] })
      await page.getByTestId('retry').click()
      await expect(page.getByTestId('install')).toBeVisible({ timeout: 30_000 })
      await expect(page.getByTestId('update-download')).toContainText(
        texts['update.ui.install.download-success'],
      )
      await windowPicture(page, stack, `update-ready-${language}`)
    })
  })
}
