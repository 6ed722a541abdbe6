// Profiles: the proxy core's configuration of one product, downloaded from the provider, cached in
// the app's state store with its download time, and handed to the app for the core.
import { postConfig } from './clash'
import { fetchRemoteProfile, type UserInfo } from './provider'
import { getState, putState } from './state'

export interface ProfileState {
  data: string
  lastUpdate: number
}

export interface ConfigSettings {
  /** Use the cached text whatever its age. */
  local?: boolean
}

/** Seconds after which a cached profile is downloaded again before use. */
export const ProfileCacheTime = 21_600

export const profileCacheKey = (user: UserInfo) => `profiles.data.${user.MsId}`

const nowSeconds = () => Math.floor(Date.now() / 1000)

export function isProfileStale(cached: ProfileState, now: number = nowSeconds()): boolean {
  return now - cached.lastUpdate > ProfileCacheTime
}

export async function fetchRemote(user: UserInfo): Promise<string> {
  const data = await fetchRemoteProfile(user.Url)
  const record: ProfileState = { data, lastUpdate: nowSeconds() }
  await putState(profileCacheKey(user), JSON.stringify(record))
  return data
}

function parseCached(text: string): ProfileState | undefined {
  try {
    const record = JSON.parse(text) as Partial<ProfileState>
    if (typeof record?.data === 'string' && typeof record.lastUpdate === 'number') {
      return record as ProfileState
    }
  } catch {
    // a damaged cache entry is downloaded again
  }
  return undefined
}

export async function fetchProfile(user: UserInfo, local = false): Promise<string> {
  const cached = parseCached(await getState(profileCacheKey(user)))
  if (!cached) return fetchRemote(user)
  if (local || !isProfileStale(cached)) return cached.data
  return fetchRemote(user)
}

function writeToCore(config: string) {
  // A rejected profile surfaces when the connection starts.
  return postConfig(config).catch(() => undefined)
}

export async function loadProfile(info: UserInfo, options: ConfigSettings = {}): Promise<void> {
  await writeToCore(await fetchProfile(info, options.local ?? false))
}

export async function forceLoadRemote(info: UserInfo): Promise<void> {
  await writeToCore(await fetchRemote(info))
}
