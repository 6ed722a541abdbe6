// Keyed query: screens that use the same key share one cached result. Fetches within 2 s of the
// last one are skipped, failures retry after 5, 10, 15, 20 and 25 s while the page is visible,
// focus and visibility revalidate, and interval ticks fetch while online (local queries: always);
// while the last fetch failed, at most every 30 s, so a query that failed for a while comes back
// by itself.
import useSWRV, { SWRVCache, swrvCacheInjectionKey } from 'swrv'
import { effectScope, getCurrentInstance, inject, onScopeDispose, type EffectScope } from 'vue'

export interface QueryOptions {
  refreshInterval?: number
  /**
   * The answer comes from this machine (the core's controller on loopback): the web view being
   * offline, as on a machine with no network, does not pause its polls.
   */
  local?: boolean
}

export const QUERY_DEDUPING_MS = 2000
/** How often a polled query that keeps failing tries again, once its retries are spent. */
export const FAILED_POLL_MS = 30_000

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

interface Caches {
  data: SWRVCache<unknown>
  pollers: Map<string, Poller>
}

// The data cache a page's queries use (a page may provide its own bundle) and its pollers.
const cachesOf = new WeakMap<object, Caches>()
const moduleCaches: Caches = { data: new SWRVCache(), pollers: new Map() }

function cachesHere(): Caches {
  const bundle = getCurrentInstance() ? inject(swrvCacheInjectionKey, undefined) : undefined
  if (!bundle) return moduleCaches
  let caches = cachesOf.get(bundle)
  if (!caches) cachesOf.set(bundle, (caches = { data: bundle.data, pollers: new Map() }))
  return caches
}

/** How long the cached value of `key` stays younger than 2 s: fetches wait that long. */
function freshFor(cache: SWRVCache<unknown>, key: string): number {
  const createdAt = cache.get(key)?.createdAt
  return createdAt === undefined ? 0 : createdAt + QUERY_DEDUPING_MS - Date.now()
}

/**
 * Ticks for every query of `key` at once: a query of its own that lives while any screen's query of
 * the key does. A dozen components asking for the same polled key then wake the page once instead
 * of a dozen times; every query of the key gets each fetched value. A tick fetches when the last
 * fetch did not fail, the web view is online (`online`), the page is shown and the cached value is
 * 2 s old.
 */
function sharePolling<T>(
  { data: cache, pollers }: Caches,
  key: string,
  fetcher: () => Promise<T>,
  refreshInterval: number,
  online: () => boolean,
) {
  let poller = pollers.get(key)
  if (!poller) {
    const scope = effectScope(true)
    scope.run(() => {
      // Focus and failures are left to the screens' queries, which revalidate and retry.
      const query = useSWRV<T>(key, fetcher, {
        ...settings,
        cache,
        revalidateOnFocus: false,
        shouldRetryOnError: false,
      })
      let timer: ReturnType<typeof setTimeout> | undefined
      let stopped = false
      let retryAt = 0 // while failing: when a tick may try again
      // A tick finding the value younger than 2 s would do nothing: the timer skips such ticks
      // and wakes at the first one that can fetch, so every fetch still happens when it did.
      const tick = async () => {
        const stale = freshFor(cache, key) <= 0
        if (!query.error.value) retryAt = 0
        else if (retryAt === 0) retryAt = Date.now() + FAILED_POLL_MS
        const due = retryAt === 0 || Date.now() >= retryAt
        if (stale && due && online() && !document.hidden) {
          await query.mutate()
          retryAt = query.error.value ? Date.now() + FAILED_POLL_MS : 0
        }
        const skipped = Math.max(0, Math.ceil(freshFor(cache, key) / refreshInterval) - 1)
        if (!stopped) timer = setTimeout(tick, (skipped + 1) * refreshInterval)
      }
      timer = setTimeout(tick, refreshInterval)
      onScopeDispose(() => {
        stopped = true
        clearTimeout(timer)
      })
    })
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

/** How many fetches of each key have begun, on every screen. */
const fetchesBegun = new Map<string, number>()

/**
 * `key` may be a function: while it answers null (its inputs are not known yet) nothing is fetched.
 * `mutate` fetches again now. A fetch of the key already under way began before it was asked (what
 * it fetches may have changed since, a node failed, a service installed): the shared query would
 * hand that fetch's answer on, so another fetch follows it.
 */
export function useQuery<T>(
  key: string | (() => string | null),
  fetcher: () => Promise<T>,
  options: QueryOptions = {},
) {
  const refreshInterval = options.refreshInterval ?? 0
  const shared = typeof key === 'string' && refreshInterval > 0
  const caches = cachesHere()
  const keyNow = () => (typeof key === 'string' ? key : key())
  const begun = () => fetchesBegun.get(keyNow() ?? '') ?? 0
  const counted = () => {
    const current = keyNow()
    if (current) fetchesBegun.set(current, begun() + 1)
    return fetcher()
  }
  const online = options.local ? () => true : () => navigator.onLine
  const query = useSWRV<T>(key, counted, {
    ...settings,
    cache: caches.data,
    revalidateOnFocus: true,
    refreshInterval: shared ? 0 : refreshInterval,
    isOnline: online,
  })
  if (shared) sharePolling(caches, key, counted, refreshInterval, online)
  const mutate = async () => {
    const before = begun()
    await query.mutate()
    if (begun() === before) await query.mutate()
  }
  return { ...query, mutate }
}
