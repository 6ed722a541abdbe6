// Connection control of the page: the keyed queries of the core and the settings, the connected
// flag, and the composables that run the operations of ./operations.ts with the page's state.
import { computed, watch } from 'vue'
import { getClashInfo, getClashState, type ClashInfo } from '@/api/clash'
import { controllerOf, type ProxyRecord } from '@/api/controller'
import { getPlatformInfo } from '@/api/platform'
import { delayTestUrl } from '@/settings'
import { useAppState } from '@/state/app'
import { useSettings } from '@/state/settings'
import { useQuery } from '@/utils/query'
import { recoverLocalPort, start, stop, type Connection } from './operations'

export type { ClashInfo }

/** The provider's selector group whose members are the nodes. */
export const proxyGroupName = 'NuvrelNetwork'
export const ProxyGlobal = proxyGroupName
/** The selector group for mainland-China destinations. */
export const ChinaWebsties = 'China-Websites'
export const ProxyDirect = 'DIRECT'

const POLL_MS = 100
const PROXIES_POLL_MS = 1000
const DELAY_POLL_MS = 180_000
const DELAY_TIMEOUT_MS = 2000

export function useClash() {
  return useQuery('app.clash.info', getClashInfo, { refreshInterval: POLL_MS })
}

export function useStateData() {
  return useQuery('app.state', getClashState, { refreshInterval: POLL_MS })
}

export function usePlatformInfo() {
  return useQuery('platform_info', getPlatformInfo)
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

/**
 * Keeps the time the connection came up, for every screen: a page that finds the connection
 * already up (after a reload) counts from then.
 */
export function watchConnectedSince() {
  const connected = useClashConnected()
  const appState = useAppState()
  watch(
    connected,
    (up) => appState.setConnectedSince(up ? (appState.connectedSince ?? Date.now()) : null),
    { immediate: true },
  )
}

/** The page's state and the app's views of the core, for the operations. */
export function useConnection(): Connection {
  const clash = useClash()
  const platform = usePlatformInfo()
  return {
    appState: useAppState(),
    info: () => clash.data.value,
    refreshInfo: async () => {
      await clash.mutate()
      return clash.data.value
    },
    platform: async () => {
      await platform.mutate()
      return platform.data.value
    },
  }
}

/** `start` connects in the mode the settings choose (or the one given); `stop` disconnects. */
export function useClashOperation() {
  const connection = useConnection()
  const settings = useSettings()
  return {
    start: (mode = settings.runMode) => start(connection, mode),
    stop: () => stop(connection),
  }
}

/** Stops the connection, if one is up. */
export function useStopClash() {
  const connected = useClashConnected()
  const { stop } = useClashOperation()
  return async () => {
    if (connected.value) await stop()
  }
}

/** Counts a local-port connection that a reloaded page has forgotten as up again. */
export function useRecoverConnection() {
  const connection = useConnection()
  const { data } = useClash()
  const stopWatching = watch(data, (info) => {
    if (!info?.addr) return
    stopWatching()
    recoverLocalPort(connection).catch((error) => console.error(error))
  })
}

/** A query of the core's controller: nothing is fetched until the core information is known. */
function useControllerQuery<T>(
  key: string,
  fetch: (controller: ReturnType<typeof controllerOf>) => Promise<T>,
  refreshInterval: number,
) {
  const { data: info } = useClash()
  return useQuery(
    () => (info.value?.addr ? key : null),
    () => fetch(controllerOf(info.value)),
    { refreshInterval, local: true },
  )
}

export function useClashProxies() {
  return useControllerQuery('app.clash.data.proxies', (c) => c.proxies(), PROXIES_POLL_MS)
}

/** The delays of the group's nodes; `mutate` measures them again at once. */
export function useClashProxyDelay() {
  return useControllerQuery(
    'app.clash.data.proxies.delay',
    (c) => c.groupDelay(proxyGroupName, delayTestUrl(), DELAY_TIMEOUT_MS),
    DELAY_POLL_MS,
  )
}

const EMPTY_GROUP: ProxyRecord = { name: '', now: '', type: '', all: [] }

/** The provider's group as the core lists it (the empty group until it does), and its refresh. */
export function useCurrentProxies() {
  const { data, mutate } = useClashProxies()
  const group = computed<ProxyRecord>(
    () =>
      Object.values(data.value?.proxies ?? {}).find(
        (record) => record.type === 'Selector' && record.name === proxyGroupName,
      ) ?? EMPTY_GROUP,
  )
  return { group, refresh: () => mutate() }
}

/** Closes the core's open connections; failures are ignored. */
export function useBreakProxyConnectionFunction() {
  const { data: info } = useClash()
  return () =>
    Promise.resolve()
      .then(() => controllerOf(info.value).closeConnections())
      .catch(() => {})
}

/** Selects `proxy` in `group`, after closing the open connections. */
export function useSetProxyFunction() {
  const { data: info } = useClash()
  const breakConnections = useBreakProxyConnectionFunction()
  return async (group: string, proxy: string) => {
    await breakConnections()
    await controllerOf(info.value).selectProxy(group, proxy)
  }
}

/** The core's version through the app's relay: the watchdog's probe of the controller. */
export function useGetClashVersionFunc() {
  return (info: ClashInfo | undefined) => controllerOf(info).version()
}
