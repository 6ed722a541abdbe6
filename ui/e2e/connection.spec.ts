// The main job end to end, on the real backend: the dev host, the service daemon running the
// reference core, the desktop's proxy setting in a private session, and the world's proxy nodes.
import { expect, test } from './support/fixtures'
import {
  coreController,
  descendantsNamed,
  desktopProxy,
  fetchThroughProxy,
  gsettingsSet,
} from './support/desktop'
import { chooseRunMode, nodes, signInWithNodes } from './support/flagged'

const SYSTEM_PROXY = 'System proxy'

test('connects in system-proxy mode, carries traffic through the chosen node, switches, disconnects', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  await chooseRunMode(page, SYSTEM_PROXY)
  await page.getByRole('button', { name: 'Home' }).click()
  const button = page.getByTestId('connect-button')
  await expect(page.getByTestId('current-node')).toContainText('香港 01')
  expect(await desktopProxy(stack)).toBeNull()

  await button.click()
  await expect(button).toHaveAttribute('data-state', 'connected')
  // The desktop's proxy now points at the core's mixed port, which carries the traffic.
  const proxy = await desktopProxy(stack)
  expect(proxy?.host).toBe('127.0.0.1')
  const configs = await coreController(page.request, stack, '/configs')
  expect(configs['mixed-port']).toBe(proxy?.port)
  // Each node's delay, measured through the node itself.
  await expect(
    page.getByTestId('node').filter({ hasText: '日本 01' }).getByTestId('delay'),
  ).toHaveText(/^\d+ ms$/, { timeout: 15_000 })

  await stack.world.control('nodes/reset', {})
  expect(await fetchThroughProxy(proxy!, stack.world.originUrl())).toBe(200)
  let carried = await stack.world.nodes()
  expect(carried[nodes.hongKong1].connections).toBeGreaterThan(0)
  expect(carried[nodes.japan].connections).toBe(0)

  // Another node from the list: the next fetch leaves through it.
  await page.getByTestId('node').filter({ hasText: '日本 01' }).click()
  await expect(page.getByTestId('current-node')).toContainText('日本 01')
  await expect(page.getByTestId('node').filter({ hasText: '日本 01' })).toHaveAttribute(
    'aria-selected',
    'true',
  )
  await stack.world.control('nodes/reset', {})
  expect(await fetchThroughProxy(proxy!, stack.world.originUrl('/bytes/65536'))).toBe(200)
  carried = await stack.world.nodes()
  expect(carried[nodes.japan].bytes_down).toBeGreaterThanOrEqual(65536)
  expect(carried[nodes.hongKong1].connections).toBe(0)

  await button.click()
  await expect(button).toHaveAttribute('data-state', 'disconnected')
  expect(await desktopProxy(stack)).toBeNull()
  expect((await coreController(page.request, stack, '/configs'))['mixed-port']).toBe(0)
  await expect(fetchThroughProxy(proxy!, stack.world.originUrl())).rejects.toThrow()
})

test('another system proxy: the dialog, and "switch it off" clears it before connecting', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  await chooseRunMode(page, SYSTEM_PROXY)
  await page.getByRole('button', { name: 'Home' }).click()
  await gsettingsSet(stack, 'org.gnome.system.proxy.http', 'host', "'10.9.8.7'")
  await gsettingsSet(stack, 'org.gnome.system.proxy.http', 'port', '3128')
  await gsettingsSet(stack, 'org.gnome.system.proxy', 'mode', "'manual'")

  await page.getByTestId('connect-button').click()
  const dialog = page.getByTestId('system-proxy-dialog')
  await expect(dialog).toContainText('Another system proxy is set')
  await expect(page.getByTestId('connect-button')).toHaveAttribute('data-state', 'disconnected')
  expect(await desktopProxy(stack)).toEqual({ host: '10.9.8.7', port: 3128 })

  await page.getByTestId('proxy-disable').click()
  await expect(dialog).toBeHidden()
  await expect(page.getByTestId('connect-button')).toHaveAttribute('data-state', 'connected')
  // The other proxy is gone; the setting is ours now.
  const proxy = await desktopProxy(stack)
  expect(proxy?.host).toBe('127.0.0.1')
  expect(await fetchThroughProxy(proxy!, stack.world.originUrl())).toBe(200)
})

test('a version far ahead: the outdated gate, a forced update check, nothing started', async ({
  page,
  stack,
}) => {
  await stack.world.control('releases', {
    releases: [
      {
        version: '990',
        short_version: '1.5.0',
        title: 'Nuvrel Network 1.5.0',
        description: '<p>Everything new</p>',
        os: 'linux',
        url: 'https://update.nuvrel.test/downloads/NuvrelNetwork-1.5.0.tar.gz',
        length: 4096,
        signature: 'bm90IGEgc2lnbmF0dXJl',
        type: 'application/octet-stream',
      },
    ],
  })
  await signInWithNodes(page, stack)
  await chooseRunMode(page, SYSTEM_PROXY)
  await page.getByRole('button', { name: 'Home' }).click()
  const feedRequests = () => stack.world.requests().filter((r) => r.path === '/appcast.xml').length
  // The home screen's own background check has asked the feed once.
  await expect.poll(feedRequests).toBeGreaterThanOrEqual(1)
  const before = feedRequests()

  await page.getByTestId('connect-button').click()
  // The gate's forced check finds the new version: its update screen takes over, in front.
  await expect(page).toHaveURL(/\/software-update\//, { timeout: 30_000 })
  // The latest version was asked, then the forced check asked the feed again.
  await expect.poll(feedRequests).toBeGreaterThanOrEqual(before + 2)
  expect(await desktopProxy(stack)).toBeNull()
  expect((await coreController(page.request, stack, '/configs'))['mixed-port']).toBe(0)
})

test('the core killed behind the page: the daemon-problem screen at once, one report', async ({
  page,
  stack,
}) => {
  await signInWithNodes(page, stack)
  const [core] = descendantsNamed(stack.devhostPid, 'clash')
  expect(core, 'the core runs under the stack').toBeTruthy()
  const killedAt = Date.now()
  process.kill(core, 'SIGKILL')
  await expect(page).toHaveURL(/\/daemon-not-running$/, { timeout: 10_000 })
  const seconds = (Date.now() - killedAt) / 1000
  console.log(`core killed → daemon-problem screen: ${seconds.toFixed(2)} s`)
  expect(seconds).toBeLessThan(5)

  const reports = async () =>
    (await stack.world.sinkEvents()).filter((event) =>
      JSON.stringify(event.items).includes('user daemon not running'),
    )
  await expect.poll(async () => (await reports()).length, { timeout: 20_000 }).toBe(1)
  // No second incident follows: the watchdog stopped with the screen change.
  await page.waitForTimeout(2000)
  expect(await reports()).toHaveLength(1)
})
