// The desktop as the stack's programs see it: the proxy setting of the private session, the
// login item's file, the core's process and its controller, and fetches through a proxy.
import { execFile } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { promisify } from 'node:util'
import type { APIRequestContext } from '@playwright/test'
import type { Stack } from './stack'

const run = promisify(execFile)

/** A desktop setting as gsettings prints it, e.g. "'manual'" or "8080". */
export async function gsettingsGet(stack: Stack, schema: string, key: string): Promise<string> {
  return (await run('gsettings', ['get', schema, key], { env: stack.env })).stdout.trim()
}

export async function gsettingsSet(stack: Stack, schema: string, key: string, value: string) {
  await run('gsettings', ['set', schema, key, value], { env: stack.env })
}

/** Where the desktop's HTTP proxy points, or null while the proxy setting is "none". */
export async function desktopProxy(stack: Stack): Promise<{ host: string; port: number } | null> {
  if ((await gsettingsGet(stack, 'org.gnome.system.proxy', 'mode')) === "'none'") return null
  const host = (await gsettingsGet(stack, 'org.gnome.system.proxy.http', 'host')).replace(/'/g, '')
  const port = Number(await gsettingsGet(stack, 'org.gnome.system.proxy.http', 'port'))
  return { host, port }
}

/** Fetches `url` through the HTTP proxy at `proxy`; rejects when the proxy cannot be reached. */
export async function fetchThroughProxy(proxy: { host: string; port: number }, url: string) {
  const args = ['-sS', '--max-time', '10', '-o', '/dev/null', '-w', '%{http_code}']
  const { stdout } = await run('curl', [...args, '-x', `http://${proxy.host}:${proxy.port}`, url])
  return Number(stdout)
}

/** The login item's autostart entry of the stack's user. */
export function autostartFile(stack: Stack): string {
  return path.join(stack.env.XDG_CONFIG_HOME!, 'autostart', 'com.nuvrelnetwork.client.desktop')
}

export function autostartEntries(stack: Stack): string[] {
  const folder = path.dirname(autostartFile(stack))
  return existsSync(folder) ? readdirSync(folder) : []
}

/** The program a process runs, by the first word of its command line (the core runs from a copy). */
function programOf(pid: string): string {
  const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
  return path.basename(command.slice(0, command.indexOf('\0')))
}

/** Ids of the processes descending from `ancestor` that run the program `name`. */
export function descendantsNamed(ancestor: number, name: string): number[] {
  const parents = new Map<number, number>()
  const names = new Map<number, string>()
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8')
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
      const close = stat.lastIndexOf(')')
      names.set(Number(entry), programOf(entry))
      parents.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]))
    } catch {
      // the process ended meanwhile
    }
  }
  const descends = (pid: number): boolean => {
    for (let at = parents.get(pid); at; at = parents.get(at)) if (at === ancestor) return true
    return false
  }
  return [...names].filter(([pid, comm]) => comm === name && descends(pid)).map(([pid]) => pid)
}

/** Calls the running core's controller with the address and secret the app hands the page. */
export async function coreController(request: APIRequestContext, stack: Stack, call: string) {
  const info = (await (await request.get(`${stack.url}api/clash/info`)).json()).data
  const answer = await request.get(`${info.addr}${call}`, {
    headers: { authorization: `Bearer ${info.password}` },
  })
  return answer.json()
}
