const INTERVAL_MS = 1000

/**
 * A counter of quick clicks: the returned function answers true once `times` clicks came each
 * less than a second after the previous counted one.
 */
export function useRowClick(times: number) {
  let count = 1
  let last = -Infinity
  return (now: number = Date.now()): boolean => {
    if (now - last >= INTERVAL_MS) {
      last = now
      count = 1
      return false
    }
    if (count < times - 1) {
      count++
      last = now
      return false
    }
    return true
  }
}
