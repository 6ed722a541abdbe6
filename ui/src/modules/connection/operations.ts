// Connecting and disconnecting in each run mode. Plain functions over a `Connection`, so that the
// screens, the automatic connect at start-up and the tests drive the same code.
import { disableTun, enableTun, type ClashInfo } from '@/api/clash'
import { controllerOf } from '@/api/controller'
import { TextError } from '@/api/http'
import { getFreePort } from '@/api/network'
import { startRedirector, stopRedirector } from '@/api/netfilter'
import type { PlatformInfo } from '@/api/platform'
import { clearSystemProxy, setSystemProxy } from '@/api/sysproxy'
import type { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
import { addBreadcrumb } from '@/utils/crash'

/** What the operations work with: the application state and the app's views of the core. */
export interface Connection {
  appState: Pick<
    ReturnType<typeof useAppState>,
    'socksRunning' | 'currentRunMode' | 'setSocksRunning' | 'setCurrentRunMode'
  >
  /** The core information as last fetched. */
  info(): ClashInfo | undefined
  /** Fetches the core information anew. */
  refreshInfo(): Promise<ClashInfo | undefined>
  /** Fetches the platform information anew. */
  platform(): Promise<PlatformInfo | undefined>
}

const LOCAL_SERVER = '127.0.0.1'

function breadcrumb(message: string) {
  addBreadcrumb({ category: 'clash', level: 'info', message })
}

const notFound = (mode: string) => new TextError(`proxy mode ${mode} not found`)

/** The mode a setting starts: "auto" is the redirector on Windows and TUN everywhere else. */
export function resolveRunMode(setting: RunModes, platform: string | undefined): RunModes {
  if (setting !== RunModes.auto) return setting
  return platform === 'windows' ? RunModes.netfilter : RunModes.tun
}

/**
 * Opens the core's mixed port on a free local port and hands it to `route`. The core's address is
 * asked afresh: a core started again just now (after its service came back) has a new one.
 */
async function startLocalPort(c: Connection, route: (port: number) => Promise<void>) {
  const port = await getFreePort()
  const controller = controllerOf(await c.refreshInfo())
  await controller.patchConfigs({ 'mixed-port': port })
  try {
    await route(port)
  } catch (error) {
    // Nothing may keep listening for a mode that did not start.
    await controller.patchConfigs({ 'mixed-port': 0 }).catch(() => {})
    throw error
  }
  c.appState.setSocksRunning(true)
}

/**
 * Closes the mixed port and takes the traffic's route (`unroute`) away. The route goes even when
 * the core cannot be reached: the system must never be left pointing at a dead port.
 */
async function stopLocalPort(c: Connection, unroute: () => Promise<void>) {
  let closeError: unknown
  try {
    await controllerOf(c.info()).patchConfigs({ 'mixed-port': 0 })
  } catch (error) {
    closeError = error
  }
  await unroute()
  c.appState.setSocksRunning(false)
  if (closeError) throw closeError
}

/**
 * The core has gone: the system's route into its mixed port goes at once, without asking the core,
 * or every program on the desktop is left without a network.
 */
export async function dropLocalPortRoute(c: Connection): Promise<void> {
  if (!c.appState.socksRunning) return
  breadcrumb('the core has gone: the route into its port goes')
  await (c.appState.currentRunMode === RunModes.netfilter ? stopRedirector() : clearSystemProxy())
  c.appState.setSocksRunning(false)
}

export const startSystemProxy = (c: Connection) =>
  startLocalPort(c, (port) => setSystemProxy(LOCAL_SERVER, port))
export const stopSystemProxy = (c: Connection) => stopLocalPort(c, clearSystemProxy)
export const startNetfilter = (c: Connection) => startLocalPort(c, startRedirector)
export const stopNetfilter = (c: Connection) => stopLocalPort(c, stopRedirector)

async function startTun(c: Connection) {
  c.appState.setCurrentRunMode(RunModes.tun)
  await enableTun()
  await c.refreshInfo()
}

async function stopTun(c: Connection) {
  await disableTun()
  await c.refreshInfo()
}

/** Connects in the mode the setting names. */
export async function start(c: Connection, setting: RunModes): Promise<void> {
  const mode =
    setting === RunModes.auto ? resolveRunMode(setting, (await c.platform())?.platform) : setting
  breadcrumb(`start clash with mode ${mode}`)
  switch (mode) {
    case RunModes.netfilter:
      c.appState.setCurrentRunMode(RunModes.netfilter)
      if (setting !== RunModes.auto) return startNetfilter(c)
      // Chosen automatically: a redirector that fails falls back to TUN once.
      try {
        await startNetfilter(c)
      } catch {
        breadcrumb('start clash netfilter failed, retry tun mode')
        await startTun(c)
      }
      return
    case RunModes.tun:
      return startTun(c)
    case RunModes.system_proxy:
      c.appState.setCurrentRunMode(RunModes.system_proxy)
      return startSystemProxy(c)
    default:
      throw notFound(mode)
  }
}

/**
 * The mode that is really running when the page does not know it (it was reloaded while
 * connected): TUN when the core says so, a local-port mode while the core's mixed port is open,
 * nothing otherwise.
 */
export async function runningMode(c: Connection): Promise<RunModes | undefined> {
  const info = await c.refreshInfo()
  if (info?.tunUp) return RunModes.tun
  const configs = await controllerOf(info).configs()
  if (!configs['mixed-port']) return undefined
  const platform = (await c.platform())?.platform
  return platform === 'windows' ? RunModes.netfilter : RunModes.system_proxy
}

/** Disconnects the mode the connection was started in, or the one really running. */
export async function stop(c: Connection): Promise<void> {
  const started = c.appState.currentRunMode
  breadcrumb(`stop clash with mode ${started}`)
  const mode = started === RunModes.auto ? await runningMode(c) : started
  switch (mode) {
    case undefined:
      return
    case RunModes.netfilter:
      return stopNetfilter(c)
    case RunModes.tun:
      return stopTun(c)
    case RunModes.system_proxy:
      return stopSystemProxy(c)
    default:
      throw notFound(mode)
  }
}

/**
 * After a reload the page has forgotten a local-port mode it started: while the core's mixed port
 * is open, the connection counts as up again, so that it can be seen and stopped.
 */
export async function recoverLocalPort(c: Connection): Promise<void> {
  const info = c.info()
  if (c.appState.socksRunning || c.appState.currentRunMode !== RunModes.auto) return
  if (!info?.addr || info.tunUp) return
  const configs = await controllerOf(info).configs()
  if (configs['mixed-port']) c.appState.setSocksRunning(true)
}
