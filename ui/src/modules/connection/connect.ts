// The connect and disconnect requests of the connect button: the checks before a connect (another
// system proxy, a severely outdated app) and the dialogs that a failed start opens.
import { ref } from 'vue'
import { clearSystemProxy, systemProxyIsSet } from '@/api/sysproxy'
import { latestVersion } from '@/api/upgrade'
import { Version } from '@/constants'
import { getErrorString } from '@/utils/format'
import { createNotification, ERROR_TOAST_MS } from '@/utils/notification'
import { compareVersionString } from '@/utils/version'
import { useClashOperation } from './clash'

/** Redirector failures that only a restart of the computer can cure. */
export function isNetfilterRequredReboot(text: string): boolean {
  return (
    text === 'error.netfilter.reboot_required' || text === 'error.netfilter.failed_connect_driver'
  )
}

export function useConnectRequest() {
  const { start, stop } = useClashOperation()
  const busy = ref(false)
  /** What the busy request does, for the state line. */
  const phase = ref<'connecting' | 'disconnecting'>()
  const systemProxyDetected = ref(false)
  const outdated = ref(false)
  const rebootRequired = ref(false)
  /** The startup-failure dialog's message; the dialog shows while it is not empty. */
  const startupError = ref('')

  /** Whether the connect must stop here because another proxy is set or the app is outdated. */
  async function blockedBeforeStart(closeSystemProxy: boolean): Promise<boolean> {
    // A desktop whose proxy setting cannot be read does not keep the user from connecting.
    if (!closeSystemProxy && (await systemProxyIsSet().catch(() => false))) {
      systemProxyDetected.value = true
      return true
    }
    try {
      if (compareVersionString(Version, await latestVersion())) {
        outdated.value = true
        return true
      }
    } catch (error) {
      console.error(error)
    }
    return false
  }

  async function connect(closeSystemProxy = false) {
    busy.value = true
    phase.value = 'connecting'
    try {
      if (await blockedBeforeStart(closeSystemProxy)) return
      await start().catch((error: unknown) => {
        const text = getErrorString(error)
        if (isNetfilterRequredReboot(text)) rebootRequired.value = true
        else startupError.value = text
      })
    } finally {
      busy.value = false
      phase.value = undefined
    }
  }

  async function disconnect() {
    busy.value = true
    phase.value = 'disconnecting'
    // A core that never answered still leaves the button usable; the toast says what happened.
    await stop().catch((error: unknown) =>
      createNotification({
        title: 'components.connect-button.disconnect-failed',
        body: getErrorString(error),
        type: 'error',
        timeout: ERROR_TOAST_MS,
      }),
    )
    busy.value = false
    phase.value = undefined
  }

  /** The system-proxy dialog closed: with `disable` the other proxy goes first; then connect. */
  async function closeSystemProxyDialog(disable: boolean) {
    if (disable) await clearSystemProxy().catch((error: unknown) => console.error(error))
    systemProxyDetected.value = false
    await connect(true)
  }

  return {
    busy,
    phase,
    systemProxyDetected,
    outdated,
    rebootRequired,
    startupError,
    connect,
    disconnect,
    closeSystemProxyDialog,
    request: (value: boolean) => (value ? connect() : disconnect()),
  }
}
