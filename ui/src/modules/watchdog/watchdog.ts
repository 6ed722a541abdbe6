// The watchdog of the dashboard: five times a second it checks that the app can still describe
// the running core and that the core's controller answers. A failure is one incident: it is
// reported once, the daemon-problem screen is shown and the window comes to the front.
import { onBeforeUnmount, onMounted } from 'vue'
import { useRouter } from 'vue-router'
import { getClashInfo } from '@/api/clash'
import { controllerOf } from '@/api/controller'
import { displayWindow } from '@/api/window'
import { reportSentry } from '@/modules/report/report'
import { reportError, reportErrorUnder } from '@/utils/crash'
import { getErrorString } from '@/utils/format'

export const WATCHDOG_TICK_MS = 200

/** The web view's error while the system is suspending: no incident, the next tick checks again. */
export const SUSPENDED = 'net::ERR_NETWORK_IO_SUSPENDED'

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
    if (this.running) return
    this.running = true
    try {
      await this.actions.check()
    } catch (error) {
      lastError = error
      if (getErrorString(error).includes(SUSPENDED)) return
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
  const watchdog = new Watchdog({
    check: checkCore,
    incident: async (error) => {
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
