// End-to-end tests of the page in Debian's Chromium against the dev host, the real backend and the
// simulated world (e2e/support/stack.ts). Screenshots and failure traces go to VARNIX_E2E_ARTIFACTS.
import path from 'node:path'
import { defineConfig } from '@playwright/test'
import { artifactsDir } from './e2e/support/artifacts'

export default defineConfig({
  testDir: 'e2e',
  outputDir: path.join(artifactsDir, 'runs'),
  preserveOutput: 'failures-only',
  // Each test starts a world, a keyring and a dev host; two cores carry one test at a time.
  workers: 1,
  timeout: 60_000,
  expect: { timeout: 15_000 },
  forbidOnly: true,
  reporter: [['list']],
  use: {
    browserName: 'chromium',
    headless: true,
    launchOptions: { executablePath: '/usr/bin/chromium' },
    viewport: { width: 812, height: 608 },
    locale: 'en-US',
    testIdAttribute: 'data-test',
    trace: 'retain-on-failure',
    screenshot: 'only-on-failure',
  },
})
