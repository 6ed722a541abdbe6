// The watchdog of the dashboard: five times a second it checks that the app can still describe
// the running core and that the core's controller answers. A failure is one incident: it is
// reported once, the daemon-problem screen is shown and the window comes to the front.
import { onBeforeUnmount, onMounted } from 'vue'
import { useRouter } from 'vue-router'
import { getClashInfo } from '@/api/clash'
import { controllerOf } from '@/api/controller'
import { displayWindow } from '@/api/window'
import { useConnection } from '@/modules/connection/clash'
import { dropLocalPortRoute } from '@/modules/connection/operations'
import { reportSentry } from '@/modules/report/report'
import { reportError, reportErrorUnder } from '@/utils/crash'
import { getErrorString } from '@/utils/format'

export const WATCHDOG_TICK_MS = 200

/** The web view's error while the system is suspending: no incident, the next tick checks again. */
export const SUSPENDED = 'net::ERR_NETWORK_IO_SUSPENDED'

/**
 * Ticks this far apart mean the machine slept (in any web engine: timers do not run meanwhile).
 * Failures in the grace time after waking are no incident: the network is coming back.
 */
export const WAKE_GAP_MS = 2000
export const WAKE_GRACE_MS = 5000

export interface WatchdogActions {
  /** Rejects when the app or the core does not answer. */
  check(): Promise<void>
  /** Reports the incident, changes the screen and brings the window forward. */
  incident(error: unknown): Promise<void>
}

/** Kept for inspection with the developer tools. */
export let lastError: unknown

export class Watchdog {
  private running = false
  private timer: ReturnType<typeof setInterval> | undefined
  private lastTickAt = 0
  private graceUntil = 0

  constructor(private readonly actions: WatchdogActions) {}

  start(intervalMs = WATCHDOG_TICK_MS) {
    this.timer ??= setInterval(() => void this.tick(), intervalMs)
  }

  stop() {
    clearInterval(this.timer)
    this.timer = undefined
  }

  /** One check; a check still running makes the tick do nothing. */
  async tick(): Promise<void> {
    const now = Date.now()
    if (this.lastTickAt > 0 && now - this.lastTickAt > WAKE_GAP_MS)
      this.graceUntil = now + WAKE_GRACE_MS
    this.lastTickAt = now
    if (this.running) return
    this.running = true
    try {
      await this.actions.check()
    } catch (error) {
      lastError = error
      if (Date.now() < this.graceUntil || getErrorString(error).includes(SUSPENDED)) return
      console.error(error)
      // One incident, one report: no further check runs, whatever the incident's steps do.
      this.stop()
      await this.actions.incident(error).catch(reportError)
    } finally {
      this.running = false
    }
  }
}

/** Checks the app's core information, then the core's controller through the relay. */
export async function checkCore(): Promise<void> {
  const info = await getClashInfo()
  await controllerOf(info).version()
}

/** Runs the watchdog while the calling screen (the dashboard frame) is shown. */
export function useWatchDog() {
  const router = useRouter()
  const connection = useConnection()
  const watchdog = new Watchdog({
    check: checkCore,
    incident: async (error) => {
      await dropLocalPortRoute(connection).catch(reportError)
      // The report may fail (its transport is down too); the user still learns what happened.
      const eventId = await reportSentry('user daemon not running').catch((failure) => {
        console.error(failure)
        return undefined
      })
      if (eventId) reportErrorUnder(error, eventId)
      else reportError(error)
      await router.push({ name: 'DaemonNotRunning' })
      await displayWindow().catch(() => {})
    },
  })
  onMounted(() => watchdog.start())
  onBeforeUnmount(() => watchdog.stop())
  return watchdog
}
