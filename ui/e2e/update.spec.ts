// The update window's screens fed by the app's Linux updater against the world's signed feed:
// the notice with version and notes, a tampered package refused, a trusted one ready to install.
import { picture } from './support/artifacts'
import { catalogues, expect, test, languages } from './support/fixtures'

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
      await picture(page, `update-notice-${language}`)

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
      await picture(page, `update-refused-${language}`)

      await stack.world.control('releases', { releases: [release(false)] })
      await page.getByTestId('retry').click()
      await expect(page.getByTestId('install')).toBeVisible({ timeout: 30_000 })
      await expect(page.getByTestId('update-download')).toContainText(
        texts['update.ui.install.download-success'],
      )
      await picture(page, `update-ready-${language}`)
    })
  })
}
