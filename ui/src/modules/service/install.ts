// The installation screen's state: the daemon is asked for every 100 ms; the install button asks
// for administrator rights through the app; once a daemon of our protocol answers (and an
// installation asked for here has finished), the page moves on.
import { computed, ref, watch } from 'vue'
import { installService } from '@/api/clash'
import { SERVICE_PROTOCOL_VERSION, serviceVersion } from '@/api/service-mode'
import { getErrorString } from '@/utils/format'
import { useQuery } from '@/utils/query'

/** The app's words for a refused administrator run, by how its error text begins. */
const REFUSALS: [string, string][] = [
  ['the administrator authentication was dismissed', 'page.install-service.dismissed'],
  ['administrator rights were not granted', 'page.install-service.denied'],
]

/** The message key that says why the administrator run was refused, if it was. */
export function refusalKey(failure: string): string | undefined {
  return REFUSALS.find(([start]) => failure.startsWith(start))?.[1]
}

export type InstallPhase = 'missing' | 'installing' | 'failed' | 'other-version' | 'ready'

export function useInstallService(onReady: () => void) {
  const { data: version, mutate } = useQuery('service-mode.install', serviceVersion, {
    refreshInterval: 100,
  })
  const installing = ref(false)
  const failure = ref('')

  const phase = computed<InstallPhase>(() => {
    // The installation also starts the core: the dashboard's watchdog would find none before.
    if (installing.value) return 'installing'
    if (version.value === SERVICE_PROTOCOL_VERSION) return 'ready'
    if (failure.value) return 'failed'
    if (version.value !== undefined) return 'other-version'
    return 'missing'
  })

  const stop = watch(
    phase,
    (now) => {
      if (now !== 'ready') return
      stop()
      onReady()
    },
    { flush: 'post' },
  )

  async function install() {
    if (installing.value) return
    installing.value = true
    failure.value = ''
    try {
      await installService()
    } catch (error) {
      failure.value = getErrorString(error)
    } finally {
      installing.value = false
    }
    await mutate()
  }

  return { phase, failure, found: version, wanted: SERVICE_PROTOCOL_VERSION, install }
}
