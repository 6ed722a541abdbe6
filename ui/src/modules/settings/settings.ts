// The operations behind the settings rows.
import { computed } from 'vue'
import { useI18n } from 'vue-i18n'
import { useRouter } from 'vue-router'
import { setAutoConnect, setAutorun } from '@/api/autorun'
import type { PlatformInfo } from '@/api/platform'
import { checkUpgrade, UpdateState } from '@/api/upgrade'
import {
  ChinaWebsties,
  ProxyDirect,
  ProxyGlobal,
  useBreakProxyConnectionFunction,
  useClashConnected,
  useClashProxies,
  useClashOperation,
  useCurrentProxies,
  usePlatformInfo,
  useSetProxyFunction,
  useStateData,
} from '@/modules/connection/clash'
import { useAppState } from '@/state/app'
import { RunData, RunModes } from '@/state/runModes'
import { useSettings } from '@/state/settings'
import { createLoading } from '@/utils/loading'
import { createNotification, ERROR_TOAST_MS } from '@/utils/notification'
import { getErrorString } from '@/utils/format'

const MODE_ORDER: RunModes[] = [
  RunModes.auto,
  RunModes.netfilter,
  RunModes.tun,
  RunModes.system_proxy,
]

/** The run modes this system offers; all of them while the platform is not known yet. */
export function availableModes(info: PlatformInfo | undefined): RunModes[] {
  if (!info) return MODE_ORDER
  return MODE_ORDER.filter((mode) => {
    const need = RunData[mode]
    return (
      need.platform.includes(info.platform) &&
      (need.arch === undefined || need.arch === info.arch) &&
      (need.version === undefined || info.sysVersion >= need.version)
    )
  })
}

export function useCurrentMods() {
  const { data } = usePlatformInfo()
  return computed(() => availableModes(data.value))
}

function failureToast(error: unknown) {
  createNotification({
    title: 'page.dashboard.settings.failed',
    body: getErrorString(error),
    type: 'error',
    timeout: ERROR_TOAST_MS,
  })
}

/**
 * Whether the running profile has the group intelligent routing switches; unknown (the node list
 * not loaded yet) counts as yes. A profile without it gets no switch that cannot work.
 */
export function useRoutingGroupPresent() {
  const { data } = useClashProxies()
  return computed(() => !data.value || ChinaWebsties in data.value.proxies)
}

/** Intelligent routing: global mode sends mainland destinations through the provider too. */
export function useGlobalModeToggle() {
  const appState = useAppState()
  const { refresh } = useCurrentProxies()
  const setProxy = useSetProxyFunction()
  const breakConnections = useBreakProxyConnectionFunction()
  return async () => {
    const mode = !appState.globalMode
    try {
      await appState.setGlobalMode(mode)
    } catch (error) {
      failureToast(error)
      return
    }
    // The setting is saved from here on; what fails now is only its effect on the running core.
    try {
      await refresh()
      await setProxy(ChinaWebsties, mode ? ProxyGlobal : ProxyDirect)
      await breakConnections()
    } catch (error) {
      createNotification({
        title: 'page.dashboard.settings.saved-not-applied',
        body: getErrorString(error),
        type: 'error',
        timeout: ERROR_TOAST_MS,
      })
    }
  }
}

/** Switches the login item (or connecting at login) and reads the settings back. */
export function useAutorunSwitch(which: 'autorun' | 'connect') {
  const { mutate } = useStateData()
  const set = which === 'autorun' ? setAutorun : setAutoConnect
  return async (on: boolean) => {
    try {
      await set(on)
    } catch (error) {
      failureToast(error)
      return
    }
    await mutate()
  }
}

/** The version row's manual update check. */
export async function checkForUpdate(): Promise<void> {
  const answer = await checkUpgrade(false, false).catch((error: unknown) => ({
    status: 'error' as const,
    error: getErrorString(error),
  }))
  if (answer.status === 'error') {
    createNotification({
      title: 'error.update.title',
      body: answer.error,
      type: 'error',
      timeout: ERROR_TOAST_MS,
    })
  } else if (answer.state === UpdateState.Latest) {
    createNotification({ title: 'update.ok.title', body: 'update.notification.latest' })
  }
}

/** Chooses a run mode; a running connection is restarted in it under the loading overlay. */
export function useChooseMode() {
  const connected = useClashConnected()
  const settings = useSettings()
  const { start, stop } = useClashOperation()
  const router = useRouter()
  const { t } = useI18n()
  return async (mode: RunModes) => {
    if (connected.value) {
      const loading = createLoading(t('proxy.mode.switching'))
      try {
        await stop()
      } catch (error) {
        failureToast(error) // still connected in the old mode, which stays chosen
        loading.close()
        return
      }
      // Disconnected: the new mode is the user's choice whether or not it connects now.
      settings.setMode(mode)
      try {
        await start(mode)
      } catch (error) {
        createNotification({
          title: 'proxy.mode.change.connect-failed',
          body: getErrorString(error),
          type: 'error',
          timeout: ERROR_TOAST_MS,
        })
      } finally {
        loading.close()
      }
    }
    settings.setMode(mode)
    await router.replace({ name: 'SettingPage' })
  }
}
