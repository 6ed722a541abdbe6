// Where screenshots and figures of a run go: VARNIX_E2E_ARTIFACTS, else ui/e2e-results/.
import path from 'node:path'
import { fileURLToPath } from 'node:url'

export const artifactsDir = path.resolve(
  process.env.VARNIX_E2E_ARTIFACTS ?? fileURLToPath(new URL('../../e2e-results', import.meta.url)),
)
