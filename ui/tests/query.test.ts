import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import { useQuery, type QueryOptions } from '@/utils/query'

let keyCount = 0
const freshKey = () => `test.query.${++keyCount}`

function mountQuery<T>(
  key: string | (() => string | null),
  fetcher: () => Promise<T>,
  options?: QueryOptions,
) {
  let query!: ReturnType<typeof useQuery<T>>
  const wrapper = mount(
    defineComponent({
      setup() {
        query = useQuery(key, fetcher, options)
        return () => h('div')
      },
    }),
  )
  return { wrapper, query }
}

/** A fetcher that records the (fake) time of each call. */
function recorder<T>(answer: () => Promise<T>) {
  const times: number[] = []
  const fetcher = vi.fn(() => {
    times.push(Date.now())
    return answer()
  })
  return { fetcher, times }
}

describe('keyed query', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: 0 })
  })
  afterEach(() => {
    vi.restoreAllMocks()
    vi.useRealTimers()
  })

  it('shares a running fetch and skips fetches within 2 s of the last one', async () => {
    const key = freshKey()
    const { fetcher } = recorder(
      () => new Promise((resolve) => setTimeout(() => resolve('value'), 300)),
    )
    const first = mountQuery(key, fetcher)
    const second = mountQuery(key, fetcher)
    await vi.advanceTimersByTimeAsync(1000)
    expect(fetcher).toHaveBeenCalledTimes(1)
    expect(first.query.data.value).toBe('value')
    expect(second.query.data.value).toBe('value')

    mountQuery(key, fetcher) // 1 s after the cached value: served from the cache
    await vi.advanceTimersByTimeAsync(500)
    expect(fetcher).toHaveBeenCalledTimes(1)

    await vi.advanceTimersByTimeAsync(1000)
    mountQuery(key, fetcher) // 2.2 s after: fetched again
    await vi.advanceTimersByTimeAsync(500)
    expect(fetcher).toHaveBeenCalledTimes(2)
  })

  it('fetches at once on mutate, inside the 2 s window', async () => {
    const { fetcher } = recorder(async () => 'value')
    const { query } = mountQuery(freshKey(), fetcher)
    await vi.advanceTimersByTimeAsync(100)
    await query.mutate()
    expect(fetcher).toHaveBeenCalledTimes(2)
  })

  it('on mutate during a fetch, fetches again once that one ends, so the answer is from after the ask', async () => {
    const answers = ['before the ask', 'after the ask']
    const { fetcher, times } = recorder(
      () => new Promise((resolve) => setTimeout(() => resolve(answers.shift()), 300)),
    )
    const { query } = mountQuery(freshKey(), fetcher)
    await vi.advanceTimersByTimeAsync(100) // the first fetch is under way
    const asked = query.mutate()
    await vi.advanceTimersByTimeAsync(1000)
    await asked
    expect(times).toEqual([0, 300])
    expect(query.data.value).toBe('after the ask')
  })

  it('turns a 100 ms refresh interval into about one request every 2 s', async () => {
    const { fetcher, times } = recorder(async () => 'value')
    mountQuery(freshKey(), fetcher, { refreshInterval: 100 })
    await vi.advanceTimersByTimeAsync(10_050)
    expect(times).toEqual([0, 2000, 4000, 6000, 8000, 10_000])
  })

  it('wakes the page about once per fetch for all the screens polling one key, as long as any of them stays', async () => {
    const key = freshKey()
    const { fetcher, times } = recorder(async () => 'value')
    const timers = vi.spyOn(globalThis, 'setTimeout')
    const [first, ...others] = [1, 2, 3].map(() =>
      mountQuery(key, fetcher, { refreshInterval: 100 }),
    )
    await vi.advanceTimersByTimeAsync(10_050)
    expect(times).toEqual([0, 2000, 4000, 6000, 8000, 10_000])
    // A tick per 100 ms would be a hundred wake-ups; a fetch costs the poller and the cache two.
    expect(timers.mock.calls.length).toBeLessThanOrEqual(2 * times.length + 2)

    first.wrapper.unmount()
    await vi.advanceTimersByTimeAsync(4000)
    expect(times).toEqual([0, 2000, 4000, 6000, 8000, 10_000, 12_000, 14_000])
    expect(others.map(({ query }) => query.data.value)).toEqual(['value', 'value'])

    for (const { wrapper } of others) wrapper.unmount()
    const timersBefore = timers.mock.calls.length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(timers.mock.calls.length).toBe(timersBefore)
    expect(fetcher).toHaveBeenCalledTimes(8)
  })

  it.each([
    ['a shared', (key: string) => key],
    ['an unshared', (key: string) => () => key],
  ])('does not tick while the web view is offline, unless local (%s key)', async (_, keyOf) => {
    vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false)
    const remote = recorder(async () => 'value')
    mountQuery(keyOf(freshKey()), remote.fetcher, { refreshInterval: 2000 })
    const local = recorder(async () => 'value')
    mountQuery(keyOf(freshKey()), local.fetcher, { refreshInterval: 2000, local: true })
    await vi.advanceTimersByTimeAsync(10_000)
    expect(remote.fetcher).toHaveBeenCalledTimes(1)
    expect(local.times).toEqual([0, 2000, 4000, 6000, 8000, 10_000])
  })

  it('retries a failure after 5, 10, 15, 20 and 25 s, then polls every 30 s until it works', async () => {
    let down = true
    const { fetcher, times } = recorder(async () => {
      if (down) throw new Error('down')
      return 'back'
    })
    const { query } = mountQuery(freshKey(), fetcher, { refreshInterval: 100 })
    await vi.advanceTimersByTimeAsync(200_000)
    const retries = [5000, 15_000, 30_000, 50_000, 75_000]
    expect(times.filter((t) => !retries.includes(t))).toEqual([
      0, 30_100, 60_100, 90_100, 120_100, 150_100, 180_100,
    ])
    expect(times.filter((t) => retries.includes(t))).toEqual(retries)
    expect((query.error.value as Error).message).toBe('down')
    // Back: the next of those polls finds it, and the interval ticks take over again.
    down = false
    await vi.advanceTimersByTimeAsync(30_000)
    expect(query.data.value).toBe('back')
    expect(query.error.value).toBeUndefined()
    const fetches = times.length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(times.length - fetches).toBeGreaterThanOrEqual(4)
  })

  it('keeps the last value when a later fetch fails, and clears the error on success', async () => {
    let fail = false
    const { fetcher } = recorder(async () => {
      if (fail) throw new Error('down')
      return 'value'
    })
    const { query } = mountQuery(freshKey(), fetcher)
    await vi.advanceTimersByTimeAsync(10)
    fail = true
    await query.mutate()
    expect(query.data.value).toBe('value')
    expect(query.error.value).toBeInstanceOf(Error)
    fail = false
    await query.mutate()
    expect(query.error.value).toBeUndefined()
  })

  it('revalidates when the window gains focus, subject to the 2 s rule', async () => {
    const { fetcher } = recorder(async () => 'value')
    mountQuery(freshKey(), fetcher)
    await vi.advanceTimersByTimeAsync(500)
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(10)
    expect(fetcher).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(2000)
    window.dispatchEvent(new Event('focus'))
    await vi.advanceTimersByTimeAsync(10)
    expect(fetcher).toHaveBeenCalledTimes(2)
  })

  it('stops ticking when the screen goes away', async () => {
    const { fetcher } = recorder(async () => 'value')
    const { wrapper } = mountQuery(freshKey(), fetcher, { refreshInterval: 100 })
    await vi.advanceTimersByTimeAsync(100)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(fetcher).toHaveBeenCalledTimes(1)
  })
})
