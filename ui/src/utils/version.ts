/** True when the running version `now` is severely behind `latest`. */
export function compareVersionString(now: string, latest: string): boolean {
  if (now === 'Unknown') return false
  const [nowMajor, nowMinor, nowPatch] = now.split('.').map((part) => parseInt(part, 10))
  const [major, minor, patch] = latest.split('.').map((part) => parseInt(part, 10))
  if (major !== nowMajor) return major > nowMajor
  if (minor !== nowMinor) return minor > nowMinor
  // Up to three patch releases behind still counts as current.
  return patch > nowPatch + 3
}
