import { onScopeDispose, ref, watch, type Ref } from 'vue'

/** How long a wait for the network may last before the page says that the network is slow. */
export const SLOW_NETWORK_MS = 10_000

/** True once `busy` has been true for `afterMs` without a break; false again when it ends. */
export function useSlowHint(busy: Ref<boolean>, afterMs = SLOW_NETWORK_MS) {
  const slow = ref(false)
  let timer: ReturnType<typeof setTimeout> | undefined
  watch(
    busy,
    (now) => {
      clearTimeout(timer)
      slow.value = false
      if (now) timer = setTimeout(() => (slow.value = true), afterMs)
    },
    { immediate: true },
  )
  onScopeDispose(() => clearTimeout(timer))
  return slow
}
