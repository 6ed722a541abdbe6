// "/api/upgrade": the update feed and the platform updater.
import { apiRequest, TextError } from './http'

/** How a check ended: `state` 0 means no newer version, anything else went to the updater. */
export type CheckAnswer = { status: 'error'; error: string } | { status: 'success'; state: number }

export const UpdateState = { Latest: 0, Found: 1 } as const

export async function checkUpgrade(background: boolean, force: boolean): Promise<CheckAnswer> {
  const answer = await apiRequest('/api/upgrade/check', {
    method: 'POST',
    body: { background, force },
    json: true,
  }).catch((error: unknown) => {
    // A refused check answers {"status": "error"} with a failure status: it is an answer too.
    if (error instanceof TextError) return { status: 'error', error: error.message }
    throw error
  })
  return answer as CheckAnswer
}

/** The newest version the feed offers for this platform. */
export async function latestVersion(): Promise<string> {
  const answer = await apiRequest('/api/upgrade/latest')
  return String(answer?.version ?? '')
}
