// Keyed query: screens that use the same key share one cached result. Fetches within 2 s of the
// last one are skipped, failures retry after 5, 10, 15, 20 and 25 s while the page is visible,
// focus and visibility revalidate, and interval ticks fetch only while online and error-free.
import useSWRV from 'swrv'

export interface QueryOptions {
  refreshInterval?: number
}

export const QUERY_DEDUPING_MS = 2000

/** `key` may be a function: while it answers null (its inputs are not known yet) nothing is fetched. */
export function useQuery<T>(
  key: string | (() => string | null),
  fetcher: () => Promise<T>,
  options: QueryOptions = {},
) {
  return useSWRV<T>(key, fetcher, {
    dedupingInterval: QUERY_DEDUPING_MS,
    errorRetryInterval: 5000,
    errorRetryCount: 5,
    revalidateOnFocus: true,
    refreshInterval: options.refreshInterval ?? 0,
  })
}
