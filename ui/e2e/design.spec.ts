// What the connection home, the settings and the navigation tell a user, and where the focus goes:
// the state line and the mascot through connect, disconnect and a dead node; the report row; focus
// after navigation. Pictures of each state in both languages go to the artifacts.
import { picture } from './support/artifacts'
import { catalogues, expect, languages, test } from './support/fixtures'
import { nodes, signInWithNodes } from './support/flagged'

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale })
    const texts = catalogues[language]

    test('the state line through connect and disconnect', async ({ page, stack }) => {
      test.setTimeout(120_000)
      await signInWithNodes(page, stack)
      const state = page.getByTestId('connection-state')
      const button = page.getByTestId('connect-button')
      await expect(state).toHaveAttribute('data-state', 'disconnected')
      await expect(state).toContainText(texts['components.connection.state.disconnected'])
      await expect(page.locator('[data-wave="still"]')).toHaveCount(1)

      await button.click()
      await expect(state).toHaveAttribute('data-state', 'connected', { timeout: 30_000 })
      await expect(state.getByTestId('state-text')).toHaveText(
        texts['components.connection.state.connected'],
      )
      await expect(state.getByTestId('state-region')).not.toBeEmpty()
      await expect(state.getByTestId('state-duration')).toHaveText(/\d\d:\d\d/)
      await expect(page.locator('[data-wave="moving"]')).toHaveCount(1)
      await picture(page, `home-state-connected-${language}`)

      await button.click()
      await expect(state).toHaveAttribute('data-state', 'disconnected', { timeout: 30_000 })
      await expect(page.locator('[data-wave="still"]')).toHaveCount(1)
      expect(nodes.hongKong1).toContain('香港 01')
    })

    test('a dead current node is shown as not responding, with a re-test', async ({
      page,
      stack,
    }) => {
      test.setTimeout(120_000)
      await signInWithNodes(page, stack)
      await page.getByTestId('connect-button').click()
      await expect(page.getByTestId('connection-state')).toHaveAttribute(
        'data-state',
        'connected',
        {
          timeout: 30_000,
        },
      )
      await stack.world.control('node', { name: nodes.hongKong1, mode: 'refuse' })
      await page.getByTestId('retest-all').click()
      await expect(page.getByTestId('node-failing')).toBeVisible({ timeout: 30_000 })
      await expect(page.getByTestId('current-node').getByTestId('delay')).toHaveText(
        texts['components.proxy-display.failed'],
      )
      // The mascot agrees with the warning; the button still offers to disconnect.
      const button = page.getByTestId('connect-button')
      await expect(button.getByTestId('mascot')).toHaveAttribute('data-mood', 'troubled')
      await expect(button).toHaveAccessibleName(texts['components.connect-button.disconnect'])
      await picture(page, `home-node-failing-${language}`)
      await stack.world.control('node', { name: nodes.hongKong1, mode: 'normal' })
      await page.getByTestId('retest').click()
      await expect(page.getByTestId('node-failing')).toBeHidden({ timeout: 30_000 })
      await expect(button.getByTestId('mascot')).toHaveAttribute('data-mood', 'happy')
    })

    test('the report row in Settings shows and copies the diagnostic ID', async ({
      page,
      stack,
    }) => {
      test.setTimeout(90_000)
      await signInWithNodes(page, stack)
      await page
        .getByRole('button', { name: texts['page.dashboard.settings.layout.navigation.settings'] })
        .click()
      await page.getByTestId('report-problem').click()
      const dialog = page.getByRole('dialog', { name: texts['report.title'] })
      await expect(dialog.getByTestId('diagnostic-id')).not.toBeEmpty({ timeout: 30_000 })
      await dialog.getByTestId('copy-id').click()
      await expect(dialog.getByTestId('copied')).toHaveText(texts['report.copied'])
      await picture(page, `report-copied-${language}`)
    })
  })
}

test('after each navigation the focus is on a control of the new screen', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  const en = catalogues.en
  await page
    .getByRole('button', { name: en['page.dashboard.settings.layout.navigation.settings'] })
    .click()
  await expect(page.getByTestId('global-mode').getByRole('switch')).toBeFocused()
  await page.getByTestId('run-mode').click()
  await expect(page.getByTestId('mode').locator('[aria-checked="true"]')).toBeFocused()
  await page.keyboard.press('ArrowDown')
  await page.keyboard.press('Space')
  await expect(page).toHaveURL(/\/dashboard\/settings$/)
  // Back from the chooser, the run-mode row has the focus, not the page's body.
  await expect(page.getByTestId('run-mode')).toBeFocused()
  await page
    .getByRole('button', { name: en['page.dashboard.settings.layout.navigation.home'] })
    .click()
  await expect(page.getByTestId('connect-button')).toBeFocused()
  await page
    .getByRole('button', { name: en['page.dashboard.settings.layout.navigation.account'] })
    .click()
  await expect(page.locator('input[name="profile"]:checked')).toBeFocused()
})
