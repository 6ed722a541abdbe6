// Where screenshots and figures of a run go: VARNIX_E2E_ARTIFACTS, else ui/e2e-results/.
import path from 'node:path'
import type { Page } from '@playwright/test'
import { fileURLToPath } from 'node:url'

export const artifactsDir = path.resolve(
  process.env.VARNIX_E2E_ARTIFACTS ?? fileURLToPath(new URL('../../e2e-results', import.meta.url)),
)

/** A picture of the page once its fonts and images are drawn, into the artifacts folder. */
export async function picture(page: Page, name: string) {
  await page.evaluate(() => document.fonts.ready)
  // Pictures just put into the page (flags of a menu that opened) are drawn once they have loaded.
  await page.evaluate(() =>
    Promise.all(
      [...document.images].map((image) =>
        image.complete ? undefined : image.decode().catch(() => {}),
      ),
    ),
  )
  await page.screenshot({ path: path.join(artifactsDir, `${name}.png`), animations: 'disabled' })
}
