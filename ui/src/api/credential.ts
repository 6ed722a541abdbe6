// The account password lives in the operating system's credential store, reached through the
// app's credential route; the page never keeps it in the state store.
import { apiData, apiRequest } from './http'

const path = (account: string) => `/api/credential/${encodeURIComponent(account)}`

export async function readCredential(account: string): Promise<string> {
  const data = await apiData<unknown>(path(account))
  return typeof data === 'string' ? data : ''
}

export async function storeCredential(account: string, value: string): Promise<void> {
  await apiRequest(path(account), { method: 'PUT', body: { value }, json: true })
}

export async function deleteCredential(account: string): Promise<void> {
  await apiRequest(path(account), { method: 'DELETE' })
}
