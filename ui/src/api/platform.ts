// "/api/platform": what the page needs to know about the system it runs on.
import { apiRequest } from './http'

export interface PlatformInfo {
  platform: string
  arch: string
  sysVersion: number
}

export async function getPlatformInfo(): Promise<PlatformInfo> {
  return (await apiRequest('/api/platform/info')) as unknown as PlatformInfo
}
