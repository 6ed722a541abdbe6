// The report dialog against the world's crash-report sink: a sent report is one event carrying
// the app's diagnostic files; with the sink down the files are saved as a zip instead, with or
// without a password. The dev host has no file chooser: the test picks the file it answers.
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import type { Page } from '@playwright/test'
import { picture } from './support/artifacts'
import { catalogues, expect, languages, test } from './support/fixtures'
import type { SinkEvent, Stack } from './support/stack'

const run = promisify(execFile)

/** Opens the report dialog with five quick clicks on the sign-in screen's version text. */
async function openReport(page: Page) {
  // Clicks less than a second apart count together: the next series starts afresh.
  await page.waitForTimeout(1100)
  for (let click = 0; click < 5; click++) await page.getByTestId('version').click({ delay: 10 })
  await expect(page.getByRole('dialog')).toBeVisible()
}

/** The state the open report dialog shows (LOADING, SUCCESSFUL, FAILED, SAVING, SAVED). */
const reportState = (page: Page) => page.getByRole('dialog').locator('[data-state]')

/** Names of the files attached to a sink event. */
const attachmentsOf = (event: SinkEvent) =>
  event.items.filter((item) => item.headers.type === 'attachment').map((item) => item.filename!)

/** Names the next save dialog's answer, then creates the diagnostic file through the dialog. */
async function saveReport(page: Page, stack: Stack, file: string) {
  const picked = await page.request.post(`${stack.url}__varnix/save-dialog`, {
    data: { path: file },
  })
  expect(picked.status()).toBe(204)
  await page.getByTestId('report-export').click()
  await expect(reportState(page)).toHaveAttribute('data-state', 'SAVED')
}

/** The names of the files in a zip archive, as 7z lists them (no password needed for names). */
async function zipNames(file: string): Promise<string[]> {
  const { stdout } = await run('7z', ['l', '-slt', '-p', file], { timeout: 30_000 })
  return [...stdout.matchAll(/^Path = (.+)$/gm)].map((match) => match[1]).filter((n) => n !== file)
}

/** Whether 7z can test every file of the archive with this password. */
async function opensWith(file: string, password: string): Promise<boolean> {
  try {
    await run('7z', ['t', `-p${password}`, file], { timeout: 30_000 })
    return true
  } catch {
    return false
  }
}

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale, daemon: false })
    const texts = catalogues[language]

    test('a report sent, then saved as a zip while the sink is down', async ({
      page,
      stack,
    }, testInfo) => {
      await page.goto('/login')
      await openReport(page)
      await expect(reportState(page)).toHaveAttribute('data-state', 'SUCCESSFUL', {
        timeout: 30_000,
      })
      await expect(page.getByRole('dialog')).toContainText(texts['report.successful.line_1'])
      await picture(page, `report-sent-${language}`)
      // One event carries the diagnostic files, tagged with the page's own report event.
      const withFiles = (await stack.world.sinkEvents()).filter(
        (event) => attachmentsOf(event).length > 0,
      )
      expect(withFiles).toHaveLength(1)
      const sent = attachmentsOf(withFiles[0]).sort()
      expect(sent).toEqual(
        expect.arrayContaining(['cloudflare-trace.txt', 'interfaces.txt', 'route.log']),
      )
      expect(JSON.stringify(withFiles[0].items)).toContain('user manual trigger state report')
      await page.getByRole('dialog').getByRole('button', { name: texts['report.cancel'] }).click()
      await expect(page.getByRole('dialog')).toBeHidden()

      await stack.world.control('sink', { mode: 'error' })
      await openReport(page)
      await expect(reportState(page)).toHaveAttribute('data-state', 'FAILED', { timeout: 30_000 })
      await picture(page, `report-failed-${language}`)
      const plain = testInfo.outputPath('report.zip')
      await saveReport(page, stack, plain)
      await picture(page, `report-saved-${language}`)
      expect((await zipNames(plain)).sort()).toEqual(sent)
      expect(await opensWith(plain, '')).toBe(true)
      await page.getByRole('dialog').getByRole('button', { name: texts['report.done'] }).click()

      await openReport(page)
      await expect(reportState(page)).toHaveAttribute('data-state', 'FAILED', { timeout: 30_000 })
      await page.getByTestId('report-password').fill('s3cret words')
      const locked = testInfo.outputPath('locked.zip')
      await saveReport(page, stack, locked)
      expect((await zipNames(locked)).sort()).toEqual(sent)
      expect(await opensWith(locked, 'wrong')).toBe(false)
      expect(await opensWith(locked, '')).toBe(false)
      expect(await opensWith(locked, 's3cret words')).toBe(true)
      // Nothing reached the sink while it was down.
      expect(
        (await stack.world.sinkEvents()).filter((e) => attachmentsOf(e).length > 0),
      ).toHaveLength(1)
    })
  })
}
