// The installation screen's state: the daemon is asked for every 100 ms; the install button asks
// for administrator rights through the app; once a daemon of our protocol answers, the page
// moves on.
import { computed, ref, watch } from 'vue'
import { installService } from '@/api/clash'
import { SERVICE_PROTOCOL_VERSION, serviceVersion } from '@/api/service-mode'
import { getErrorString } from '@/utils/format'
import { useQuery } from '@/utils/query'

export type InstallPhase = 'missing' | 'installing' | 'failed' | 'other-version' | 'ready'

export function useInstallService(onReady: () => void) {
  const { data: version, mutate } = useQuery('service-mode.install', serviceVersion, {
    refreshInterval: 100,
  })
  const installing = ref(false)
  const failure = ref('')

  const phase = computed<InstallPhase>(() => {
    if (version.value === SERVICE_PROTOCOL_VERSION) return 'ready'
    if (installing.value) return 'installing'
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
