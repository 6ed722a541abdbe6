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
