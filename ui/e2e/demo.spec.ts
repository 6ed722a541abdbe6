// The README's run command as a newcomer meets it: `scripts/run` starts the demo world and the
// daemon and serves the page (through the dev host here, so that the browser can drive it). The
// sign-in screen offers the world's demo account; signed in, the test connects in system-proxy
// mode through the local API and the core's controller (the calls the connection screens make),
// fetches the world's origin through the desktop's proxy setting and sees the chosen node carry
// it, switches nodes, disconnects and quits from the tray. The run script then stops the world and
// the daemon, and nothing it started is left running. It runs as root and as a desktop user, whom
// the daemon serves because polkit grants them its control action.
import { execFile } from 'node:child_process'
import { readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { promisify } from 'node:util'
import { expect, test } from '@playwright/test'
import { artifactsDir } from './support/artifacts'
import { withTimeout } from './support/processes'
import { startRunScript, type DesktopUser } from './support/stack'

const execute = promisify(execFile)

// The demo product's nodes: SOCKS5, HTTP, Shadowsocks and Trojan.
const hongKong = '🇭🇰 香港 01'
const japan = '🇯🇵 日本 01'
const shadowsocks = '🇭🇰 香港 02'
const trojan = '🇯🇵 日本 02'

/** The state letter of a process ("R", "S", "Z", ...), or "" once it is gone. */
function stateOf(pid: number): string {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3)
  } catch {
    return ''
  }
}

function commandOf(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').join(' ').trim()
  } catch {
    return ''
  }
}

/** Every process below `root`. */
function descendants(root: number): number[] {
  const children = new Map<number, number[]>()
  for (const entry of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)])
    } catch {
      // ended meanwhile
    }
  }
  const below = (pid: number): number[] =>
    (children.get(pid) ?? []).flatMap((child) => [child, ...below(child)])
  return below(root)
}

const runs: { who: string; user?: DesktopUser }[] = [
  { who: 'root' },
  { who: 'a desktop user', user: { name: 'nuvreldemo', uid: 4800 } },
]

for (const { who, user } of runs) {
  test(`scripts/run as ${who}: the demo account signs in, a node carries a fetch, quitting ends everything`, async ({
    page,
    request,
  }, testInfo) => {
    // The run script checks the set-up and the build before it starts anything.
    test.setTimeout(10 * 60_000)
    const demo = await startRunScript(testInfo.outputPath('run'), user)
    try {
      const told = demo.told()
      const control = /(http:\/\/127\.0\.0\.1:\d+\/_world)\/nodes/.exec(told)?.[1]
      const origin = /(http:\/\/origin\.world\.test:\d+\/)/.exec(told)?.[1]
      expect(control && origin, `what scripts/run told:\n${told}`).toBeTruthy()
      const at = (where: string) => new URL(where, demo.url).href

      // The sign-in screen is pointed at the world: it offers the world's demo account.
      await page.goto(at('/login'))
      await expect(page.getByTestId('demo-account')).toContainText('demo@nuvrel.test')
      await page.screenshot({ path: path.join(artifactsDir, 'demo-sign-in.png') })
      await page.getByTestId('demo-fill').click()
      await page.getByTestId('login').click()
      // The daemon answers, so the dashboard opens and loads the product's profile into the core.
      await expect(page).toHaveURL(/\/dashboard/, { timeout: 30_000 })

      const info = (await (await request.get(at('/api/clash/info'))).json()).data
      const controller = info.addr as string
      const headers = { Authorization: `Bearer ${info.password}` }
      const group = `${controller}/proxies/NuvrelNetwork`
      await expect
        .poll(async () => (await request.get(group, { headers })).status(), { timeout: 30_000 })
        .toBe(200)
      // The provider names its nodes with a flag first: the node list shows all of them.
      await expect(page.getByTestId('node')).toHaveCount(4, { timeout: 30_000 })
      await expect(page.getByTestId('node').first()).toContainText('香港 01')
      await page.screenshot({ path: path.join(artifactsDir, 'demo-dashboard.png') })

      // Connect in system-proxy mode: a free port for the core's mixed listener, then the desktop's
      // proxy pointed at it.
      const { port } = await (await request.get(at('/api/network/port'))).json()
      expect(
        (
          await request.patch(`${controller}/configs`, { headers, data: { 'mixed-port': port } })
        ).ok(),
      ).toBe(true)
      expect(
        (await request.post(at('/api/sysproxy/'), { data: { server: '127.0.0.1', port } })).ok(),
      ).toBe(true)
      const gsettings = async (schema: string, key: string) =>
        (
          await execute(...demo.as('gsettings', ['get', schema, key]), { env: demo.env })
        ).stdout.trim()
      expect(await gsettings('org.gnome.system.proxy', 'mode')).toBe("'manual'")
      const proxy = `http://${(await gsettings('org.gnome.system.proxy.http', 'host')).replaceAll("'", '')}:${await gsettings('org.gnome.system.proxy.http', 'port')}`

      const nodes = async () =>
        (await (await request.get(`${control}/nodes`)).json()) as Record<
          string,
          { connections: number }
        >
      const fetchThroughTheProxy = async () =>
        (await execute('curl', ['-sf', '--max-time', '20', '-x', proxy, origin!])).stdout
      await request.post(`${control}/nodes/reset`)
      expect(await fetchThroughTheProxy()).not.toBe('')
      let carried = await nodes()
      expect(carried[hongKong].connections).toBeGreaterThan(0)
      expect(carried[japan].connections).toBe(0)

      // Another node of the group carries the next fetch.
      expect((await request.put(group, { headers, data: { name: japan } })).ok()).toBe(true)
      await request.post(`${control}/nodes/reset`)
      await fetchThroughTheProxy()
      carried = await nodes()
      expect(carried[japan].connections).toBeGreaterThan(0)
      expect(carried[hongKong].connections).toBe(0)

      // The Shadowsocks and Trojan nodes, backed by Debian's servers, carry fetches too.
      for (const node of [shadowsocks, trojan]) {
        expect((await request.put(group, { headers, data: { name: node } })).ok()).toBe(true)
        await request.post(`${control}/nodes/reset`)
        expect(await fetchThroughTheProxy(), node).not.toBe('')
        expect((await nodes())[node].connections, node).toBeGreaterThan(0)
      }

      // Disconnect: the desktop's proxy off, the mixed listener closed.
      expect((await request.delete(at('/api/sysproxy/'))).ok()).toBe(true)
      expect(await gsettings('org.gnome.system.proxy', 'mode')).toBe("'none'")
      expect(
        (await request.patch(`${controller}/configs`, { headers, data: { 'mixed-port': 0 } })).ok(),
      ).toBe(true)

      // Restart: the run script follows the new instance, and the world and the daemon stay for it.
      // (The old instance may end before its answer is out: the new one answering is what counts.)
      await request.post(at('/api/window/restart')).catch(() => undefined)
      await expect
        .poll(
          async () => (await request.get(at('/api/version')).catch(() => undefined))?.status(),
          {
            timeout: 30_000,
          },
        )
        .toBe(200)
      expect((await request.get(`${control}/nodes`)).ok()).toBe(true)
      expect(await Promise.race([demo.script.ended, Promise.resolve('running')])).toBe('running')

      // Quit from the tray: the run script stops what it started and ends.
      const started = descendants(demo.script.pid)
      const commands = started.map(commandOf)
      for (const program of ['world.py', 'orvald', 'clash', 'varnix-devhost']) {
        expect(
          commands.some((command) => command.includes(program)),
          commands.join('\n'),
        ).toBe(true)
      }
      expect((await request.post(at('/__varnix/menu'), { data: { tray: '退出' } })).status()).toBe(
        204,
      )
      expect(await withTimeout(demo.script.ended, 60_000, 'scripts/run did not end')).toBe(
        'exit status 0',
      )
      const left = started.filter((pid) => !['', 'Z'].includes(stateOf(pid)))
      expect(left.map(commandOf)).toEqual([])
    } finally {
      await demo.stop()
    }
  })
}
