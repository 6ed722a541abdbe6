// How soon the page shows something after the dev host is asked for it: the first contentful paint
// and the moment the sign-in form is in the document, each the median of several loads in fresh
// browser contexts (no cache, as on a window's first load). Prints the figures; sets no limit.
import { writeFileSync } from 'node:fs'
import path from 'node:path'
import { artifactsDir } from './support/artifacts'
import { expect, test } from './support/fixtures'

const LOADS = 7

interface Timing {
  /** The page's scripts have run (module scripts run before it). */
  domContentLoaded: number
  firstContentfulPaint: number
  signInShown: number
}

const median = (values: number[]) =>
  [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

test('time to first render', async ({ browser, stack }, testInfo) => {
  const timings: Timing[] = []
  for (let load = 0; load < LOADS; load++) {
    const context = await browser.newContext({ baseURL: stack.url })
    const page = await context.newPage()
    // Notes when the sign-in button first enters the document, in the page's own clock.
    await page.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (!document.querySelector('[data-test="login"]')) return
        performance.mark('sign-in-shown')
        observer.disconnect()
      }).observe(document, { childList: true, subtree: true })
    })
    await page.goto('/login')
    await expect(page.getByTestId('login')).toBeVisible()
    timings.push(
      await page.evaluate(async () => {
        // Paint entries arrive a little after the paint itself.
        const paint = await new Promise<PerformanceEntry>((resolve) =>
          new PerformanceObserver((list) => {
            const entry = list.getEntriesByName('first-contentful-paint')[0]
            if (entry) resolve(entry)
          }).observe({ type: 'paint', buffered: true }),
        )
        const [navigation] = performance.getEntriesByType('navigation')
        return {
          domContentLoaded: (navigation as PerformanceNavigationTiming).domContentLoadedEventStart,
          firstContentfulPaint: paint.startTime,
          signInShown: performance.getEntriesByName('sign-in-shown')[0].startTime,
        }
      }),
    )
    await context.close()
  }
  const figures = {
    loads: LOADS,
    domContentLoadedMs: Math.round(median(timings.map((t) => t.domContentLoaded))),
    firstContentfulPaintMs: Math.round(median(timings.map((t) => t.firstContentfulPaint))),
    signInShownMs: Math.round(median(timings.map((t) => t.signInShown))),
  }
  console.log(
    `time to first render (median of ${LOADS} loads): first contentful paint ` +
      `${figures.firstContentfulPaintMs} ms, sign-in form ${figures.signInShownMs} ms ` +
      `(scripts run by ${figures.domContentLoadedMs} ms)`,
  )
  writeFileSync(path.join(artifactsDir, 'render-time.json'), JSON.stringify(figures, null, 2))
  testInfo.annotations.push({ type: 'render time', description: JSON.stringify(figures) })
})
