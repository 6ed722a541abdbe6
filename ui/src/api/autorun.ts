// "/api/autorun": the login item and connecting when started by it.
import { ApiError, apiRequest, TextError } from './http'

/** A refusal says why in the app's words ("no autostart folder"), not by its status code. */
async function call(path: string, method: 'POST' | 'DELETE') {
  try {
    await apiRequest(path, { method })
  } catch (error) {
    if (!(error instanceof ApiError)) throw error
    const verb = method === 'POST' ? 'enable' : 'disable'
    throw new TextError(error.message || `${verb} failed, status: ${error.status}`)
  }
}

export const setAutorun = (on: boolean) => call('/api/autorun/', on ? 'POST' : 'DELETE')
export const setAutoConnect = (on: boolean) => call('/api/autorun/connect', on ? 'POST' : 'DELETE')
