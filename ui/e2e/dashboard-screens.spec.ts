// Pictures of the connection home, its dialogs, the settings and the run-mode chooser in both
// languages, for a person to look at, against the real backend.
import { picture } from './support/artifacts'
import { catalogues, expect, test, languages } from './support/fixtures'
import { gsettingsSet } from './support/desktop'
import { chooseRunMode, signInWithNodes } from './support/flagged'

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale })
    const texts = catalogues[language]
    const nav = (key: keyof typeof texts) => ({ name: texts[key] as string })

    test('the connection home and its dialogs', async ({ page, stack }) => {
      test.setTimeout(120_000)
      await signInWithNodes(page, stack, { refuseTun: true })
      const button = page.getByTestId('connect-button')
      await expect(page.getByTestId('current-node')).toBeVisible()
      await picture(page, `home-${language}`)

      await page.getByTestId('node-search').fill('火星')
      await expect(page.getByTestId('no-node')).toBeVisible()
      await picture(page, `home-no-match-${language}`)
      await page.getByTestId('node-search').fill('')

      // Auto is TUN here; the core refuses it: the start-failure dialog with its report.
      await button.click()
      await expect(page.getByTestId('startup-failure')).toContainText(
        texts['error.start.tun_not_enabled'],
      )
      await expect(page.locator('[data-state="SUCCESSFUL"], [data-state="FAILED"]')).toBeVisible({
        timeout: 30_000,
      })
      await picture(page, `home-start-failed-${language}`)
      await page.keyboard.press('Escape')
      await expect(page.getByTestId('startup-failure')).toBeHidden()

      await chooseRunMode(page, texts['proxy.mode.system_proxy.name'])
      await picture(page, `settings-${language}`)
      await page.getByTestId('autorun').getByRole('switch').click()
      await expect(page.getByTestId('autoconnect')).toBeVisible()
      await page.getByTestId('run-mode').click()
      await expect(page.getByTestId('mode')).toHaveCount(3)
      await picture(page, `mode-chooser-${language}`)
      await page.getByRole('link', nav('proxy.mode.back')).click()
      await page.getByTestId('check-update').click()
      await page.waitForTimeout(500)
      await picture(page, `settings-autorun-${language}`)

      await page.getByRole('button', nav('page.dashboard.settings.layout.navigation.home')).click()
      await button.click()
      await expect(button).toHaveAttribute('data-state', 'connected')
      await page.getByTestId('current-node').click()
      await picture(page, `home-connected-${language}`)
      await button.click()
      await expect(button).toHaveAttribute('data-state', 'disconnected')

      await gsettingsSet(stack, 'org.gnome.system.proxy', 'mode', "'auto'")
      await button.click()
      await expect(page.getByTestId('system-proxy-dialog')).toBeVisible()
      await picture(page, `home-other-proxy-${language}`)
      await page.getByTestId('proxy-ignore').click()
      await expect(button).toHaveAttribute('data-state', 'connected')

      // Five quick clicks on the settings item open the report dialog.
      const settingsItem = page.getByRole(
        'button',
        nav('page.dashboard.settings.layout.navigation.settings'),
      )
      for (let click = 0; click < 5; click++) await settingsItem.click({ delay: 10 })
      await expect(page.getByRole('dialog', nav('report.title'))).toBeVisible()
      await page.waitForTimeout(1500)
      await picture(page, `report-dialog-${language}`)
    })

    test('the outdated gate', async ({ page, stack }) => {
      await stack.world.control('releases', {
        releases: [
          {
            version: '990',
            short_version: '2.0.0',
            title: 'Nuvrel Network 2.0.0',
            os: 'linux',
            url: 'https://update.nuvrel.test/downloads/NuvrelNetwork-2.0.0.tar.gz',
            length: 4096,
            signature: 'bm90IGEgc2lnbmF0dXJl',
            type: 'application/octet-stream',
          },
        ],
      })
      await signInWithNodes(page, stack)
      await page.getByTestId('connect-button').click()
      // The gate's forced check finds the new version: its update screen takes over.
      await expect(page.getByTestId('update-notice')).toBeVisible({ timeout: 30_000 })
      // The screen tells the news itself: no toast says it again over its heading.
      await expect(
        page.getByTestId('notification-region').getByText(texts['update.available.title']),
      ).toHaveCount(0)
      await picture(page, `home-outdated-${language}`)
    })
  })
}
