// The settings rows against the real backend: each changes what it names.
import { existsSync } from 'node:fs'
import { expect, test } from './support/fixtures'
import { autostartEntries, autostartFile, coreController } from './support/desktop'
import { signInWithNodes } from './support/flagged'

test('autorun writes and removes the autostart entry; autorun connect shows only while it is on', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  await page.getByRole('button', { name: 'Settings' }).click()
  const autorun = page.getByTestId('autorun').getByRole('switch')
  await expect(autorun).toHaveAttribute('aria-checked', 'false')
  await expect(page.getByTestId('autoconnect')).toHaveCount(0)
  expect(autostartEntries(stack)).toEqual([])

  await autorun.click()
  await expect(autorun).toHaveAttribute('aria-checked', 'true')
  expect(existsSync(autostartFile(stack))).toBe(true)
  const autoconnect = page.getByTestId('autoconnect').getByRole('switch')
  await autoconnect.click()
  await expect(autoconnect).toHaveAttribute('aria-checked', 'true')
  expect(await (await page.request.get('/api/autorun/')).json()).toEqual({
    run: true,
    connect: true,
  })

  await autorun.click()
  await expect(autorun).toHaveAttribute('aria-checked', 'false')
  await expect(page.getByTestId('autoconnect')).toHaveCount(0)
  expect(existsSync(autostartFile(stack))).toBe(false)
})

test('intelligent routing off sends mainland sites through the provider, on sends them direct', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  await page.getByRole('button', { name: 'Settings' }).click()
  const row = page.getByTestId('global-mode')
  const routing = row.getByRole('switch')
  await expect(routing).toHaveAttribute('aria-checked', 'true')
  await expect(row).toContainText('On: websites in mainland China')
  const chinaGroup = async () =>
    (await coreController(page.request, stack, '/proxies/China-Websites')).now
  expect(await chinaGroup()).toBe('DIRECT')

  await routing.click()
  await expect(routing).toHaveAttribute('aria-checked', 'false')
  await expect(row).toContainText('Off: websites in mainland China')
  await expect.poll(chinaGroup).toBe('NuvrelNetwork')
  expect((await (await page.request.get('/api/clash/state')).json()).data.globalMode).toBe(true)

  await routing.click()
  await expect(routing).toHaveAttribute('aria-checked', 'true')
  await expect.poll(chinaGroup).toBe('DIRECT')
})

test('the run-mode chooser lists the modes of this system and keeps the choice', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  await page.getByRole('button', { name: 'Settings' }).click()
  await expect(page.getByTestId('run-mode')).toContainText('Auto')
  await page.getByTestId('run-mode').click()
  const modes = page.getByTestId('mode')
  await expect(modes).toHaveCount(3)
  expect(await modes.evaluateAll((rows) => rows.map((row) => row.dataset.mode))).toEqual([
    'auto',
    'tun',
    'system_proxy',
  ])
  await expect(modes.first().getByRole('radio')).toHaveAttribute('aria-checked', 'true')
  await modes.last().getByRole('radio').click()
  await expect(page).toHaveURL(/\/dashboard\/settings$/)
  await expect(page.getByTestId('run-mode')).toContainText('System proxy')
  // The choice is kept in the state store and survives a reload.
  await page.reload()
  await expect(page.getByTestId('run-mode')).toContainText('System proxy')
})
