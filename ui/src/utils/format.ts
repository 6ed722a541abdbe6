const IEC_UNITS = ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB', 'ZiB', 'YiB']
const SI_UNITS = ['kB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

/** A byte count as text: "1023 B", "1.5 KiB", "1.0 MiB" (steps of 1000 with `si`). */
export function humanFileSize(bytes: number, si = false, dp = 1): string {
  const step = si ? 1000 : 1024
  if (Math.abs(bytes) < step) return `${bytes} B`
  const units = si ? SI_UNITS : IEC_UNITS
  const scale = 10 ** dp
  let value = bytes
  let unit = -1
  do {
    value /= step
    unit++
  } while (Math.round(Math.abs(value) * scale) / scale >= step && unit < units.length - 1)
  return `${value.toFixed(dp)} ${units[unit]}`
}

const DAY_MS = 86_400_000

/** Whole days between now and `date`, in either direction. */
export function calcDateFromNow(date: Date): number {
  return Math.floor(Math.abs(Date.now() - date.getTime()) / DAY_MS)
}

/** The message of an error object, else the value as text. */
export function getErrorString(e: unknown): string {
  if (e instanceof Error) return e.message
  if (e && typeof e === 'object' && 'message' in e && typeof e.message === 'string') {
    return e.message
  }
  return String(e)
}
