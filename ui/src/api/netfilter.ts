// "/api/netfilter": the traffic redirector (offered on Windows only).
import { apiRequest } from './http'

export async function startRedirector(port: number): Promise<void> {
  await apiRequest('/api/netfilter/', { method: 'POST', body: { port }, json: true })
}

export async function stopRedirector(): Promise<void> {
  await apiRequest('/api/netfilter/', { method: 'DELETE' })
}
