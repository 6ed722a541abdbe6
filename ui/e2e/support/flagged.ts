// An account whose product's nodes are named as the provider names them: a flag, then the name.
import { readFileSync } from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import type { Page } from '@playwright/test'
import { expect, signIn } from './fixtures'
import type { Stack } from './stack'

const scenarioDir = fileURLToPath(new URL('../../../tools/world/scenarios/', import.meta.url))

export const nodes = {
  hongKong1: '🇭🇰 香港 01',
  hongKong2: '🇭🇰 香港 02',
  japan: '🇯🇵 日本 01',
  singapore: '🇸🇬 新加坡 01',
}

const renames: [string, string][] = [
  ['香港 01', nodes.hongKong1],
  ['香港 02', nodes.hongKong2],
  ['日本 01', nodes.japan],
  ['新加坡 01', nodes.singapore],
]

/** The standard profile with flagged names; `refuseTun` makes the core refuse to turn TUN on. */
function flaggedProfile(refuseTun: boolean): string {
  let text = readFileSync(path.join(scenarioDir, 'profiles/standard.yaml'), 'utf8')
  for (const [plain, flagged] of renames) text = text.replaceAll(`"${plain}"`, `"${flagged}"`)
  if (refuseTun) text += '\nrefcore:\n  refuse-tun: "TUN refused by the test"\n'
  return text
}

export const flaggedAccount = { login: 'nodes@example.com', password: 'flags and nodes' }

/** Adds the account to the world (its nodes start with it) and signs in to the connection home. */
export async function signInWithNodes(page: Page, stack: Stack, { refuseTun = false } = {}) {
  await stack.world.control('account', {
    ...flaggedAccount,
    products: [
      {
        MsId: 7001,
        ProName: '全球节点 Global',
        EndTime: '2027-06-30 23:59:59',
        NextDueTime: '2027-01-15 00:00:00',
        LimitTraffic: 100,
        UsedTraffic: 3.5,
        profile: flaggedProfile(refuseTun),
      },
    ],
  })
  await signIn(page, flaggedAccount)
  await expect(page).toHaveURL(/\/dashboard\/index$/)
  // The node list shows once the core runs the product's profile.
  await expect(page.getByTestId('node')).toHaveCount(renames.length, { timeout: 30_000 })
}

/** Chooses a run mode through the settings screen's chooser. */
export async function chooseRunMode(page: Page, modeName: string) {
  await page.getByRole('button', { name: /Settings|设置/ }).click()
  await page.getByTestId('run-mode').click()
  await page.getByTestId('mode').filter({ hasText: modeName }).getByTestId('radio').click()
  await expect(page).toHaveURL(/\/dashboard\/settings$/)
  await expect(page.getByTestId('run-mode')).toContainText(modeName)
}
