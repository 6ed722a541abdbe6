// "/api/network": a free local port for the core's mixed port.
import { apiRequest, TextError } from './http'

export async function getFreePort(): Promise<number> {
  const answer = await apiRequest('/api/network/port')
  const port = Number(answer?.port)
  if (!Number.isInteger(port) || port <= 0) throw new TextError('no free local port')
  return port
}
