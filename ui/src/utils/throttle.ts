/**
 * Runs `action` at most once per `intervalMs` of clicks: a click that long after the previous one
 * runs it at once; a sooner click schedules one run for `intervalMs` after the previous click,
 * and every further click moves that schedule.
 */
export function throttleClicks(action: () => void, intervalMs: number) {
  let last = -Infinity
  let timer: ReturnType<typeof setTimeout> | undefined
  return () => {
    const now = Date.now()
    const previous = last
    last = now
    clearTimeout(timer)
    if (now - previous >= intervalMs) {
      action()
      return
    }
    timer = setTimeout(action, previous + intervalMs - now)
  }
}
