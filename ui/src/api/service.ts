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

export function toggleDevTool(): Promise<unknown> {
  return apiRequest('/api/window/toggleDevTool', { method: 'POST' })
}

export function checkUpgrade(): Promise<unknown> {
  return apiRequest('/api/upgrade/check', {
    method: 'POST',
    body: { background: true, force: false },
    json: true,
  })
}
