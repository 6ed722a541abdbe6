// The parts of connection control that the shell and the account screen need: the core
// information, the settings state watch, the connected flag and stopping a running connection.
import { computed, watch } from 'vue'
import { apiData, apiRequest } from '@/api/http'
import { useAppState } from '@/state/app'
import { RunModes } from '@/state/runModes'
import { addBreadcrumb } from '@/utils/crash'
import { useQuery } from '@/utils/query'

export interface ClashInfo {
  tunUp?: boolean
  [name: string]: unknown
}

export interface CurrentState {
  globalMode: boolean
  autorun: boolean
  autoConnect: boolean
}

const POLL_MS = 100

export function useClash() {
  return useQuery('app.clash.info', () => apiData<ClashInfo>('/api/clash/info'), {
    refreshInterval: POLL_MS,
  })
}

export function useStateData() {
  return useQuery('app.state', () => apiData<CurrentState>('/api/clash/state'), {
    refreshInterval: POLL_MS,
  })
}

/** Keeps the application state store's switches in step with the app's settings. */
export function watchState() {
  const { data } = useStateData()
  const appState = useAppState()
  watch(data, (state) => {
    if (!state) return
    appState.setGlobalStatus(state.globalMode)
    appState.setAutorun(state.autorun)
    appState.setAutoConnect(state.autoConnect)
  })
}

export function useClashConnected() {
  const { data } = useClash()
  const appState = useAppState()
  return computed(() => Boolean(data.value?.tunUp) || appState.socksRunning)
}

/** Stops the connection that is up, in the mode it was started in. */
export function useStopClash() {
  const connected = useClashConnected()
  const { mutate } = useClash()
  const appState = useAppState()
  return async () => {
    if (!connected.value) return
    const mode = appState.currentRunMode
    addBreadcrumb({ category: 'clash', level: 'info', message: `stop clash with mode ${mode}` })
    if (mode === RunModes.tun) {
      await apiRequest('/api/clash/', { method: 'DELETE' })
      await mutate()
    } else if (mode === RunModes.system_proxy) {
      await apiRequest('/api/sysproxy/', { method: 'DELETE' })
      appState.setSocksRunning(false)
    } else {
      throw new Error(`proxy mode ${mode} not found`)
    }
  }
}

/** Starts and stops the connection; this platform runs the TUN mode for "auto". */
export function useClashOperation() {
  const appState = useAppState()
  const { mutate } = useClash()
  const stop = useStopClash()
  const start = async (mode: RunModes) => {
    const resolved = mode === RunModes.auto ? RunModes.tun : mode
    addBreadcrumb({
      category: 'clash',
      level: 'info',
      message: `start clash with mode ${resolved}`,
    })
    if (resolved !== RunModes.tun) throw new Error(`proxy mode ${resolved} not found`)
    appState.setCurrentRunMode(RunModes.tun)
    await apiRequest('/api/clash/', { method: 'POST' })
    await mutate()
  }
  return { start, stop }
}
