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

/** The short name of a region in a language ("hk": "Hong Kong" in English); empty when unknown. */
export function regionName(code: string, language: string): string {
  try {
    const name = new Intl.DisplayNames([language], { type: 'region', style: 'short' })
    const found = name.of(code.toUpperCase())
    return found && found !== code.toUpperCase() ? found : ''
  } catch {
    return ''
  }
}

/** A time span as a clock reads it: "02:03" under an hour, else "1:02:03". */
export function clockDuration(milliseconds: number): string {
  const seconds = Math.max(0, Math.floor(milliseconds / 1000))
  const two = (value: number) => String(value).padStart(2, '0')
  const [hours, minutes] = [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60]
  const rest = `${two(minutes)}:${two(seconds % 60)}`
  return hours ? `${hours}:${rest}` : rest
}
