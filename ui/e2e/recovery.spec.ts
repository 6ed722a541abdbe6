// Failures while connected in system-proxy mode, on the real backend: whatever ends (the app, the
// daemon, the core's answers), the desktop's proxy never points at a dead port, the user is told,
// and the way back works without a restart.
import { existsSync, readFileSync } from 'node:fs'
import type { Page } from '@playwright/test'
import { catalogues, expect, test } from './support/fixtures'
import {
  coreController,
  descendantsNamed,
  desktopProxy,
  fetchThroughProxy,
} from './support/desktop'
import { chooseRunMode, signInWithNodes } from './support/flagged'
import { start } from './support/processes'
import { daemonBinary, type Stack } from './support/stack'

const texts = catalogues.en

/** Signs in, chooses the system-proxy mode and connects; the desktop's proxy then points at the core. */
async function connectThroughSystemProxy(page: Page, stack: Stack) {
  await signInWithNodes(page, stack)
  await chooseRunMode(page, texts['proxy.mode.system_proxy.name'])
  await page
    .getByRole('button', { name: texts['page.dashboard.settings.layout.navigation.home'] })
    .click()
  const button = page.getByTestId('connect-button')
  await button.click()
  await expect(button).toHaveAttribute('data-state', 'connected')
  const proxy = await desktopProxy(stack)
  expect(proxy?.host).toBe('127.0.0.1')
  expect(await fetchThroughProxy(proxy!, stack.world.originUrl())).toBe(200)
  return proxy!
}

/** Whether a process still runs (a zombie left to its reaper counts as ended). */
function running(pid: number): boolean {
  if (!existsSync(`/proc/${pid}/stat`)) return false
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'
}

/** Milliseconds until `condition` holds, polled every 50 ms; fails past `timeoutMs`. */
async function timeUntil(condition: () => Promise<boolean>, timeoutMs: number): Promise<number> {
  const began = Date.now()
  await expect.poll(condition, { timeout: timeoutMs, intervals: [50] }).toBe(true)
  return Date.now() - began
}

test('the app killed while connected: the desktop proxy is switched off at once', async ({
  page,
  stack,
}) => {
  await connectThroughSystemProxy(page, stack)
  process.kill(stack.devhostPid, 'SIGKILL')
  // The crash monitor outlives the app and puts the user's setting back.
  const ms = await timeUntil(async () => (await desktopProxy(stack)) === null, 2_000)
  console.log(`app killed → desktop proxy off: ${ms} ms`)
  expect(await stack.devhostEnded).toBe('signal SIGKILL')
})

test('quitting while connected switches the desktop proxy off before the app ends', async ({
  page,
  stack,
}) => {
  await connectThroughSystemProxy(page, stack)
  // The page's own quit request runs the same quit as the menu's Quit.
  await page.evaluate(() =>
    (globalThis as { varnixRuntime?: { emit(e: string, d: string): void } }).varnixRuntime?.emit(
      'app:quit',
      '',
    ),
  )
  expect(await stack.devhostEnded).toBe('exit status 0')
  // The app itself switched it off: a monitor only acts for an app that died.
  expect(await desktopProxy(stack)).toBeNull()
})

test('the daemon killed while connected: the proxy goes off, the core ends, and connecting again works once it is back', async ({
  page,
  stack,
}) => {
  const proxy = await connectThroughSystemProxy(page, stack)
  const [daemon] = descendantsNamed(stack.devhostPid, 'orvald')
  const [core] = descendantsNamed(stack.devhostPid, 'clash')
  expect(daemon && core, 'the daemon and its core run under the stack').toBeTruthy()

  process.kill(daemon, 'SIGKILL')
  await expect(page).toHaveURL(/\/daemon-not-running$/, { timeout: 10_000 })
  await expect.poll(() => desktopProxy(stack), { timeout: 5_000 }).toBeNull()
  // The core never outlives the daemon that started it: no traffic is carried behind the screen.
  await expect.poll(() => running(core), { timeout: 5_000 }).toBe(false)
  await expect(fetchThroughProxy(proxy, stack.world.originUrl())).rejects.toThrow()
  await expect(page.getByTestId('connect-again')).toBeHidden()

  // The daemon comes back (as a service manager restarts it) in the stack's namespace.
  const restarted = start(
    'daemon-again',
    'nsenter',
    [`--target=${stack.devhostPid}`, '--mount', '--', daemonBinary, 'run'],
    { env: stack.env, logFile: test.info().outputPath('daemon-again.log') },
  )
  try {
    await expect(page.getByTestId('service-back')).toBeVisible({ timeout: 15_000 })
    await page.getByTestId('connect-again').click()
    await expect(page).toHaveURL(/\/dashboard\/index$/, { timeout: 30_000 })
    await expect(page.getByTestId('connect-button')).toHaveAttribute('data-state', 'connected', {
      timeout: 30_000,
    })
    const again = await desktopProxy(stack)
    expect(again?.host).toBe('127.0.0.1')
    expect(await fetchThroughProxy(again!, stack.world.originUrl())).toBe(200)
  } finally {
    await restarted.stop()
  }
})

test('a core that stops answering: the disconnect ends at its deadline, says why, and the proxy is off', async ({
  page,
  stack,
}) => {
  await connectThroughSystemProxy(page, stack)
  const [core] = descendantsNamed(stack.devhostPid, 'clash')
  // Stopped, the core still accepts connections (the kernel does) and never answers them.
  process.kill(core, 'SIGSTOP')
  try {
    await page.getByTestId('connect-button').click()
    await expect(page.getByTestId('notification-region')).toContainText(
      texts['components.connect-button.disconnect-failed'],
      { timeout: 20_000 },
    )
    await expect(page.getByTestId('notification-region')).toContainText(
      texts['error.core.no_answer'],
    )
    expect(await desktopProxy(stack)).toBeNull()
    // The watchdog's controller check has the same deadline: the daemon-problem screen follows.
    await expect(page).toHaveURL(/\/daemon-not-running$/, { timeout: 20_000 })
  } finally {
    process.kill(core, 'SIGCONT')
  }
  // The daemon answers the whole time: connecting again is offered and works.
  await page.getByTestId('connect-again').click()
  await expect(page.getByTestId('connect-button')).toHaveAttribute('data-state', 'connected', {
    timeout: 30_000,
  })
  expect((await coreController(page.request, stack, '/configs'))['mixed-port']).toBeGreaterThan(0)
})

const release = {
  version: '990',
  short_version: '2.0.0',
  title: 'Nuvrel Network 2.0.0',
  description: '<p>Everything new</p>',
  package: { name: 'nuvrel-network_2.0.0_amd64.deb', size: 100000 },
}

test('a check the user asks for opens the update screen; with nothing newer it says so', async ({
  page,
  stack,
}) => {
  await stack.world.control('releases', { releases: [] })
  await signInWithNodes(page, stack)
  await page
    .getByRole('button', { name: texts['page.dashboard.settings.layout.navigation.settings'] })
    .click()
  await page.getByTestId('check-update').click()
  await expect(page.getByTestId('notification-region')).toContainText(
    texts['update.notification.latest'],
    { timeout: 30_000 },
  )
  await expect(page).toHaveURL(/\/dashboard\/settings$/)

  await stack.world.control('releases', { releases: [release] })
  await page.getByTestId('check-update').click()
  await expect(page).toHaveURL(/\/software-update\//, { timeout: 30_000 })
  await expect(page.getByTestId('update-versions')).toContainText('2.0.0')
})

for (const way of ['retry', 'quit'] as const) {
  test(`the outdated gate: a failed forced check says why and offers to ${way}`, async ({
    page,
    stack,
  }) => {
    await stack.world.control('releases', { releases: [release] })
    await signInWithNodes(page, stack)
    const feedRequests = () => stack.world.requests().filter((r) => r.path === '/appcast.xml')
    // The home screen's own background check has asked the feed.
    await expect.poll(() => feedRequests().length, { timeout: 30_000 }).toBeGreaterThanOrEqual(1)
    // The latest version is read once more; the forced check that follows finds the feed failing.
    await stack.world.control('host', { name: 'update.nuvrel.test', mode: 'error', after: 1 })
    await page.getByTestId('connect-button').click()
    const failure = page.getByTestId('outdated-failure')
    await expect(failure).toContainText('The update could not start', { timeout: 30_000 })
    await expect(failure).toContainText('The update feed could not be read')
    expect(await desktopProxy(stack)).toBeNull()

    if (way === 'retry') {
      await stack.world.control('host', { name: 'update.nuvrel.test', mode: 'normal' })
      await page.getByTestId('outdated-retry').click()
      await expect(page).toHaveURL(/\/software-update\//, { timeout: 30_000 })
      await expect(page.getByTestId('update-versions')).toContainText('2.0.0')
    } else {
      await page.getByTestId('outdated-quit').click()
      expect(await stack.devhostEnded).toBe('exit status 0')
    }
  })
}
