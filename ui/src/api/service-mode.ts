// "/api/service-mode": the app's view of the service daemon.
import { apiRequest } from './http'

/** True when the service daemon answers through the app. */
export async function serviceInstalled(): Promise<boolean> {
  try {
    await apiRequest('/api/service-mode/version')
    return true
  } catch {
    return false
  }
}

/** The protocol version of the service daemon this app speaks. */
export const SERVICE_PROTOCOL_VERSION = 3

/** The daemon's protocol version, or undefined while no daemon answers. */
export async function serviceVersion(): Promise<number | undefined> {
  try {
    const answer = await apiRequest('/api/service-mode/version')
    return Number(answer?.data)
  } catch {
    return undefined
  }
}
