// "/api/window": the main window.
import { apiRequest } from './http'

export async function toggleDevTool(): Promise<void> {
  await apiRequest('/api/window/toggleDevTool', { method: 'POST' })
}

/** Shows the window and brings it to the front. */
export async function displayWindow(): Promise<void> {
  await apiRequest('/api/window/display', { method: 'POST' })
}

/** The app restarts itself; the answer may never come. */
export async function restartApp(): Promise<void> {
  await apiRequest('/api/window/restart', { method: 'POST' })
}
