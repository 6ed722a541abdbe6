// "/api/sysproxy": the desktop's proxy setting.
import { apiRequest } from './http'

/** True when any system proxy is set, ours or another program's. */
export async function systemProxyIsSet(): Promise<boolean> {
  const answer = await apiRequest('/api/sysproxy/')
  return Boolean(answer?.state)
}

/** Points the system proxy at `server`:`port`; the route reads its body without a content type. */
export async function setSystemProxy(server: string, port: number): Promise<void> {
  await apiRequest('/api/sysproxy/', { method: 'POST', body: { server, port } })
}

export async function clearSystemProxy(): Promise<void> {
  await apiRequest('/api/sysproxy/', { method: 'DELETE' })
}
