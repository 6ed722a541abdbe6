import { apiData, apiRequest } from './http'

/** Reads a key of the app's state store; an absent key reads as the empty text. */
export async function getState(key: string): Promise<string> {
  const data = await apiData<unknown>(`/api/state/${encodeURIComponent(key)}`)
  return typeof data === 'string' ? data : ''
}

/** Writes a key; the body goes without a content type, as the state route expects. */
export async function putState(key: string, value: string): Promise<void> {
  await apiRequest(`/api/state/${encodeURIComponent(key)}`, { method: 'PUT', body: { value } })
}

export async function setUser(user: string): Promise<void> {
  await apiRequest('/api/setUser', { method: 'POST', body: { user }, json: true })
}
