// The installation and daemon-problem screens in both languages, on the real backend: installing
// through the administrator's consent starts a real daemon, and the page moves on by itself.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import type { Page } from '@playwright/test'
import { picture } from './support/artifacts'
import { catalogues, expect, fillEmailSignIn, accounts, test, languages } from './support/fixtures'
import { descendantsNamed } from './support/desktop'
import { signInWithNodes } from './support/flagged'
import { daemonBinary, type Stack } from './support/stack'

/** The daemon the bundle installs: the app asks pkexec to run exactly this program. */
const installCall = [daemonBinary, 'install']

/** The process id the directly started daemon noted, read inside the stack's mount namespace. */
function installedDaemonPid(stack: Stack): number {
  const pidFile = `/proc/${stack.devhostPid}/root/run/nuvrel-network/orvald.pid`
  return Number(readFileSync(pidFile, 'utf8').trim())
}

/** Installs through the screen's button and waits until the page has moved on to the home. */
async function installAndMoveOn(page: Page) {
  await page.getByTestId('install').click()
  await expect(page).toHaveURL(/\/dashboard\/index$/, { timeout: 30_000 })
  await expect(page.getByTestId('connect-button')).toBeVisible({ timeout: 30_000 })
}

for (const { language, locale } of languages) {
  test.describe(`in "${language}"`, () => {
    test.use({ locale })
    const texts = catalogues[language]

    test.describe('without the service', () => {
      test.use({ daemon: false })

      test('the installation screen', async ({ page }) => {
        await fillEmailSignIn(page, accounts.alice)
        await expect(page).toHaveURL(/\/install-service$/)
        await expect(page.getByTestId('install-service')).toContainText(
          texts['page.install-service.title'],
        )
        await picture(page, `install-service-${language}`)
      })
    })

    test('the daemon-problem screen', async ({ page, stack }) => {
      await signInWithNodes(page, stack)
      for (const core of descendantsNamed(stack.devhostPid, 'clash')) process.kill(core, 'SIGKILL')
      await expect(page.getByTestId('daemon-not-running')).toContainText(
        texts['page.daemon-not-runing.title'],
      )
      await expect(page.getByTestId('daemon-not-running')).toContainText(
        texts['page.daemon-not-runing.linux.description'],
      )
      await picture(page, `daemon-not-running-${language}`)
    })

    test.describe('installing the service', () => {
      test.use({ daemon: false, installable: true })

      test('refused, then installed: a real daemon, and the page moves on', async ({
        page,
        stack,
      }) => {
        await fillEmailSignIn(page, accounts.alice)
        await expect(page).toHaveURL(/\/install-service$/)
        const screen = page.getByTestId('install-service')
        await expect(screen).toHaveAttribute('data-phase', 'missing')

        stack.answerPkexec('dismiss')
        await page.getByTestId('install').click()
        await expect(page.getByTestId('install-error')).toContainText(
          texts['page.install-service.dismissed'],
        )
        await expect(page.getByTestId('install')).toHaveText(texts['page.install-service.retry'])
        await picture(page, `install-service-dismissed-${language}`)

        stack.answerPkexec('deny')
        await page.getByTestId('install').click()
        await expect(page.getByTestId('install-error')).toContainText(
          texts['page.install-service.denied'],
        )
        await picture(page, `install-service-denied-${language}`)

        stack.answerPkexec('grant')
        await installAndMoveOn(page)
        expect(stack.pkexecCalls()).toEqual([installCall, installCall, installCall])
        expect(installedDaemonPid(stack)).toBeGreaterThan(0)
      })
    })
  })
}

test.describe('a stopped daemon', () => {
  test.use({ daemon: false, installable: true })

  test('stopped while connected: the daemon-problem screen; restarting recovers', async ({
    page,
    stack,
  }) => {
    // The restarted app waits a minute for the installed service that no service manager
    // restarts here, then offers to install it again.
    test.setTimeout(180_000)
    await fillEmailSignIn(page, accounts.alice)
    await installAndMoveOn(page)
    const button = page.getByTestId('connect-button')
    await button.click()
    await expect(button).toHaveAttribute('data-state', 'connected', { timeout: 30_000 })

    process.kill(installedDaemonPid(stack), 'SIGTERM')
    await expect(page).toHaveURL(/\/daemon-not-running$/, { timeout: 10_000 })

    // The app restarts itself; its new window opens on the page's address once it serves.
    await page.getByTestId('restart').click()
    const appAnswers = async () => {
      try {
        return (await page.request.get('/api/version', { timeout: 5_000 })).status()
      } catch {
        return 0
      }
    }
    await expect.poll(appAnswers, { timeout: 100_000, intervals: [1_000] }).toBe(200)
    await page.goto('/')
    await expect(page).toHaveURL(/\/install-service$/, { timeout: 30_000 })
    await installAndMoveOn(page)
    await button.click()
    await expect(button).toHaveAttribute('data-state', 'connected', { timeout: 30_000 })
    expect(stack.pkexecCalls()).toEqual([installCall, installCall])
  })
})
