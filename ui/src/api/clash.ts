// "/api/clash": the running core as the app sees it, its TUN mode, profile and global mode.
import { apiData, apiRequest } from './http'

/** Where the core's controller listens and its secret; `tunUp` while TUN carries traffic. */
export interface ClashInfo {
  addr?: string
  password?: string
  running?: boolean
  tunUp?: boolean
}

export interface CurrentState {
  globalMode: boolean
  autorun: boolean
  autoConnect: boolean
}

export const getClashInfo = () => apiData<ClashInfo>('/api/clash/info')
export const getClashState = () => apiData<CurrentState>('/api/clash/state')

/** Turns the core's TUN mode on; fails with the app's reason (a message key or a text). */
export async function enableTun(): Promise<void> {
  await apiRequest('/api/clash/', { method: 'POST' })
}

export async function disableTun(): Promise<void> {
  await apiRequest('/api/clash/', { method: 'DELETE' })
}

export async function setGlobalMode(mode: boolean): Promise<void> {
  await apiRequest('/api/clash/global', { method: 'PATCH', body: { mode }, json: true })
}

/** Hands a profile to the core. */
export async function postConfig(config: string): Promise<void> {
  await apiRequest('/api/clash/config', { method: 'POST', body: { config }, json: true })
}

/** Installs and starts the service daemon with administrator rights, then starts the core. */
/** Starts the core again once the daemon answers again (no installation, no restart). */
export async function startCoreAgain(): Promise<void> {
  await apiRequest('/api/clash/start', { method: 'POST' })
}

export async function installService(): Promise<void> {
  await apiRequest('/api/clash/install', { method: 'POST' })
}
