// Keyed query: screens that use the same key share one cached result. Fetches within 2 s of the
// last one are skipped, failures retry after 5, 10, 15, 20 and 25 s while the page is visible,
// focus and visibility revalidate, and interval ticks fetch only while online and error-free.
import useSWRV, { swrvCacheInjectionKey } from 'swrv'
import { effectScope, getCurrentInstance, inject, onScopeDispose, type EffectScope } from 'vue'

export interface QueryOptions {
  refreshInterval?: number
}

export const QUERY_DEDUPING_MS = 2000

const settings = {
  dedupingInterval: QUERY_DEDUPING_MS,
  errorRetryInterval: 5000,
  errorRetryCount: 5,
}

/** The one ticking query of a key and how many screens' queries of that key it serves. */
interface Poller {
  scope: EffectScope
  users: number
}

// By the query cache a page uses (a page may provide its own) and key.
const pollersOfCache = new WeakMap<object, Map<string, Poller>>()
const defaultCache = {}

function pollersHere(): Map<string, Poller> {
  const cache = (getCurrentInstance() && inject(swrvCacheInjectionKey, undefined)) || defaultCache
  let pollers = pollersOfCache.get(cache)
  if (!pollers) pollersOfCache.set(cache, (pollers = new Map()))
  return pollers
}

/**
 * Ticks for every query of `key` at once: a query of its own that lives while any screen's query of
 * the key does. A dozen components asking for the same polled key then wake the page once per
 * interval instead of a dozen times; every query of the key gets each fetched value.
 */
function sharePolling<T>(key: string, fetcher: () => Promise<T>, refreshInterval: number) {
  const pollers = pollersHere()
  let poller = pollers.get(key)
  if (!poller) {
    const scope = effectScope(true)
    scope.run(() =>
      // Focus and failures are left to the screens' queries, which revalidate and retry.
      useSWRV<T>(key, fetcher, {
        ...settings,
        revalidateOnFocus: false,
        shouldRetryOnError: false,
        refreshInterval,
      }),
    )
    poller = { scope, users: 0 }
    pollers.set(key, poller)
  }
  const shared = poller
  shared.users++
  onScopeDispose(() => {
    if (--shared.users > 0) return
    shared.scope.stop()
    pollers.delete(key)
  })
}

/** `key` may be a function: while it answers null (its inputs are not known yet) nothing is fetched. */
export function useQuery<T>(
  key: string | (() => string | null),
  fetcher: () => Promise<T>,
  options: QueryOptions = {},
) {
  const refreshInterval = options.refreshInterval ?? 0
  const shared = typeof key === 'string' && refreshInterval > 0
  const query = useSWRV<T>(key, fetcher, {
    ...settings,
    revalidateOnFocus: true,
    refreshInterval: shared ? 0 : refreshInterval,
  })
  if (shared) sharePolling(key, fetcher, refreshInterval)
  return query
}
